#include "PackageVerifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Md5.h"
#include "os/Registry.h"
#include "os/tests/support/TempFolder.h"
#include "support/Installers.h"

namespace {

constexpr char kPublisher[] = "Kestrel Test Publisher";

struct VerifyCase {
    const char* name;
    const char* file;
    int64_t sizeDelta;           // totalSize = the file's size + this
    const char* installed;       // registry "Version"; nullptr: no value
    const char* verification;    // from the description
    const char* hash;            // "<md5>": the file's digest, "<MD5>": in upper case
    const char* installedTrust;  // publishers installed beside the program
    bool passes;
    const char* expectedOut;  // a text the standard output holds
    const char* expectedLog;  // the error line logged
};

class VerifyPackageTable : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyPackageTable, StopsAtTheFirstFailedCheck) {
    const VerifyCase& c = GetParam();
    TempFolder folder;
    const os::Registry registry(folder / "registry.json");
    if (c.installed != nullptr) {
        ASSERT_TRUE(registry.WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                         std::wstring(c.installed, c.installed + std::strlen(c.installed))));
    }
    const std::string path = installers::Path(c.file);
    std::error_code ignored;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ignored));
    std::string hash = c.hash;
    const std::string digest = nsUtility::FileMd5(path);
    if (hash == "<md5>") {
        hash = digest;
    } else if (hash == "<MD5>") {
        hash.clear();
        for (const char ch : digest) {
            hash.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
        }
    }
    std::vector<std::string> errors;
    std::ostringstream out;
    PackageVerifier verifier(
        {size + c.sizeDelta, c.verification, hash}, {c.installedTrust, installers::TrustedCa()}, registry,
        [&](int level, std::string_view text) {
            EXPECT_EQ(level, 3);
            errors.emplace_back(text);
        },
        out);

    EXPECT_EQ(verifier.VerifyPackage(path), c.passes);
    if (*c.expectedOut != '\0') {
        std::string expected = c.expectedOut;
        for (const auto& [key, value] : {std::pair{"<size>", size}, std::pair{"<size+1>", size + 1}}) {
            const auto at = expected.find(key);
            if (at != std::string::npos) {
                expected.replace(at, std::strlen(key), std::to_string(value));
            }
        }
        EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
    }
    if (*c.expectedLog != '\0') {
        std::string expected = c.expectedLog;
        const auto at = expected.find("<md5>");
        if (at != std::string::npos) {
            expected.replace(at, 5, digest);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], expected);
    } else {
        EXPECT_TRUE(errors.empty()) << errors[0];
    }
}

const char kWrongHash[] = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Packages, VerifyPackageTable,
    testing::Values(
        VerifyCase{"AllChecksPass", "signed.exe", 0, "3.2.0.5", kPublisher, "<md5>", "", true, "", ""},
        VerifyCase{"OneByteShort", "signed.exe", 1, "3.2.0.5", kPublisher, "<md5>", "", false,
                   "downloadSizeError download size is <size>, actual size is <size+1>", ""},
        VerifyCase{"MissingFile", "missing.exe", 0, "3.2.0.5", "", "", "", false,
                   "CreateFile Failed errCode::2", ""},
        VerifyCase{"EqualVersion", "signed.exe", 0, "3.2.0.6", kPublisher, "<md5>", "", false, "",
                   "check setupPackage version fail! curVersion:3.2.0.6 setupPackageVersion:3.2.0.6"},
        VerifyCase{"CommonPartsEqual", "signed.exe", 0, "3.2", kPublisher, "<md5>", "", false, "",
                   "check setupPackage version fail! curVersion:3.2 setupPackageVersion:3.2.0.6"},
        VerifyCase{"NoRegistryVersion", "signed.exe", 0, nullptr, kPublisher, "<md5>", "", true, "", ""},
        VerifyCase{"NoVersionResource", "noversion.exe", 0, "1.0", kPublisher, "", "", false, "",
                   "check setupPackage version fail! curVersion:1.0 setupPackageVersion:"},
        VerifyCase{"OtherPublisher", "other-publisher.exe", 0, "3.2.0.5", kPublisher, "<md5>", "", false, "",
                   "check installation sign fail"},
        VerifyCase{"SecondNameAccepted", "signed.exe", 0, "3.2.0.5", "A;Kestrel Test Publisher", "", "", true,
                   "", ""},
        VerifyCase{"EmptyNameEndsTheList", "signed.exe", 0, "3.2.0.5", "A;;Kestrel Test Publisher", "", "",
                   false, "", "check installation sign fail"},
        VerifyCase{"NamesAreCaseSensitive", "signed.exe", 0, "3.2.0.5", "kestrel test publisher", "", "",
                   false, "", "check installation sign fail"},
        VerifyCase{"UntrustedChain", "untrusted.exe", 0, "3.2.0.5", kPublisher, "", "", false, "",
                   "check installation sign fail"},
        VerifyCase{"Tampered", "tampered.exe", 0, "3.2.0.5", kPublisher, "", "", false, "",
                   "check installation sign fail"},
        VerifyCase{"Unsigned", "unsigned.exe", 0, "3.2.0.5", "ALL_PUBLISHER", "", "", false, "",
                   "check installation sign fail"},
        VerifyCase{"UpperCaseHash", "signed.exe", 0, "3.2.0.5", kPublisher, "<MD5>", "", true, "", ""},
        VerifyCase{"WrongHash", "signed.exe", 0, "3.2.0.5", kPublisher, kWrongHash, "", false, "",
                   " check installation hash fail,failed hash is <md5>::: actual hash is "
                   "0123456789abcdef0123456789abcdef"},
        VerifyCase{"EmptyVerificationAndHash", "unsigned.exe", 0, "3.2.0.5", "", "", "", true, "", ""},
        // What this installation trusts narrows the description, never the other way round.
        VerifyCase{"InstalledListAppliesWithoutDescription", "other-publisher.exe", 0, "3.2.0.5", "", "",
                   kPublisher, false, "", "check installation sign fail"},
        VerifyCase{"InstalledListAppliesToAllPublishers", "other-publisher.exe", 0, "3.2.0.5",
                   "ALL_PUBLISHER", "", kPublisher, false, "", "check installation sign fail"},
        VerifyCase{"DescriptionCannotWiden", "other-publisher.exe", 0, "3.2.0.5", "Other Publisher", "",
                   kPublisher, false, "", "check installation sign fail"},
        VerifyCase{"InstalledListAcceptsItsPublisher", "signed.exe", 0, "3.2.0.5", "", "", kPublisher, true,
                   "", ""}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(EffectivePublishers, NarrowsTheDescriptionToTheInstalledList) {
    EXPECT_EQ(PackageVerifier::EffectivePublishers("", ""), std::nullopt);
    EXPECT_EQ(PackageVerifier::EffectivePublishers("A;B", ""), "A;B");
    EXPECT_EQ(PackageVerifier::EffectivePublishers("A;B;C", "C;A"), "A;C");
    EXPECT_EQ(PackageVerifier::EffectivePublishers("ALL_PUBLISHER", "C;A"), "C;A");
    EXPECT_EQ(PackageVerifier::EffectivePublishers("B", "C;A"), "");
}

}  // namespace
