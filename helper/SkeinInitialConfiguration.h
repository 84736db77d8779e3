#pragma once

#include <cstdint>
#include <string>

#include "SkeinHelperExport.h"
#include "SkeinTypes.h"

namespace Skein {

// The host's user and environment data handed to the helper once at start-up. A plain value: the
// helper copies what it is given. Validate is the one place where the record is checked; everything
// else reads fields that Validate has accepted.
class SKEIN_HELPER_API SkeinInitialConfiguration {
public:
    enum ErrorCode : int32_t {
        Success = 0,
        EmptyUserNo = 1,
        InvalidService = 2,
        InvalidBrand = 3,
        EmptyServiceAppPath = 4,
        EmptyCookie = 6,
        InvalidServerType = 7,
        EmptyLogDir = 8,
    };

    // The special members are inline so that a library which loads the helper at run time can build
    // and copy the record without linking it.
    SkeinInitialConfiguration() = default;
    SkeinInitialConfiguration(const SkeinInitialConfiguration&) = default;
    SkeinInitialConfiguration(SkeinInitialConfiguration&&) = default;
    ~SkeinInitialConfiguration() = default;
    SkeinInitialConfiguration& operator=(const SkeinInitialConfiguration&) = default;
    SkeinInitialConfiguration& operator=(SkeinInitialConfiguration&&) = default;

    // The first failing check, in the order of the codes; Success when all pass.
    ErrorCode Validate() const;

    std::string userNo;
    int32_t domainId = 0;
    std::string cookie;
    std::wstring logDir;
    std::wstring skeinRootDir;
    std::wstring localDirectory;
    Service service = Service::NotSet;
    Brand brand = Brand::NotSet;
    std::string serviceAppPath;
    std::string userAgent;
    std::string deviceLanguage;
    std::string acceptLanguage;
    std::string smartTranslate;
    LanguageID appLang = LanguageID::English;
    Server serverType = Server::NotSet;
    std::string apiVersion;
    int32_t proxyType = 0;
    std::string proxyHost;
    int32_t proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassword;
};

}  // namespace Skein
