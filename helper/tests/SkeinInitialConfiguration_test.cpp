/*
 * Checks that Validate reports the first failing check of a SkeinInitialConfiguration. Each case
 * starts from one complete configuration, applies its change and compares the returned code. Most
 * cases break two fields at once, so the expected codes fix the order of the checks: userNo,
 * service, brand, serviceAppPath, cookie, serverType, logDir.
 */
#include "SkeinInitialConfiguration.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Skein::SkeinInitialConfiguration;
using Code = SkeinInitialConfiguration::ErrorCode;

// Fills the fields the cases expect Validate to check, so the unchanged copy gives Success and
// each case breaks only what it names.
SkeinInitialConfiguration Complete() {
    SkeinInitialConfiguration configuration;
    configuration.userNo = "123";
    configuration.service = Skein::Service::Ferrow;
    configuration.brand = Skein::Brand::Kestrel;
    configuration.serviceAppPath = "/opt/kestrel/KESTREL";
    configuration.cookie = "KESTREL_LOC=abc";
    configuration.serverType = Skein::Server::Local;
    configuration.logDir = L"/tmp/logs";
    return configuration;
}

// name is printed when a case fails; change is applied to a fresh Complete() copy.
struct ValidationCase {
    const char* name;
    std::function<void(SkeinInitialConfiguration&)> change;
    Code expected;
};

TEST(SkeinInitialConfigurationTest, ReportsTheFirstFailingCheckInOrder) {
    const ValidationCase cases[] = {
        {"complete", [](auto&) {}, Code::Success},
        {"default constructed", [](auto& c) { c = SkeinInitialConfiguration(); }, Code::EmptyUserNo},
        {"only userNo set",
         [](auto& c) {
             // Everything is reset and only userNo is set again, so service is the first check
             // left failing.
             c = SkeinInitialConfiguration();
             c.userNo = "1";
         },
         Code::InvalidService},
        {"brand unset beats empty app path",
         [](auto& c) {
             c.brand = Skein::Brand::NotSet;
             c.serviceAppPath.clear();
         },
         Code::InvalidBrand},
        {"app path empty beats cookie empty",
         [](auto& c) {
             c.serviceAppPath.clear();
             c.cookie.clear();
         },
         Code::EmptyServiceAppPath},
        {"cookie empty beats server unset",
         [](auto& c) {
             c.cookie.clear();
             c.serverType = Skein::Server::NotSet;
         },
         Code::EmptyCookie},
        {"server unset beats log dir empty",
         [](auto& c) {
             c.serverType = Skein::Server::NotSet;
             c.logDir.clear();
         },
         Code::InvalidServerType},
        {"log dir empty", [](auto& c) { c.logDir.clear(); }, Code::EmptyLogDir},
        {"unchecked fields may stay empty",
         [](auto& c) {
             // None of these fields is among the checks, so clearing them and setting domainId to
             // -1 still gives Success.
             c.skeinRootDir.clear();
             c.localDirectory.clear();
             c.apiVersion.clear();
             c.proxyHost.clear();
             c.domainId = -1;
         },
         Code::Success},
    };
    // A fresh copy for each case keeps one case's changes out of the next.
    for (const ValidationCase& testCase : cases) {
        SkeinInitialConfiguration configuration = Complete();
        testCase.change(configuration);
        EXPECT_EQ(configuration.Validate(), testCase.expected) << testCase.name;
    }
}

}  // namespace
