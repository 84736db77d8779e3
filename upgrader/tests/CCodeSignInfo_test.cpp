#include "CCodeSignInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "os/tests/support/TempFolder.h"
#include "support/Installers.h"

using nsUtility::CCodeSignInfo;

namespace {

constexpr char kPublisher[] = "Kestrel Test Publisher";

struct SignCase {
    const char* file;
    const char* accepted;
    int expected;
};

class CodeSignCheck : public testing::TestWithParam<SignCase> {};

TEST_P(CodeSignCheck, GivesTheDocumentedResult) {
    const SignCase& c = GetParam();
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(installers::Path(c.file), c.accepted, 3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Installers, CodeSignCheck,
    testing::Values(SignCase{"signed.exe", kPublisher, CCodeSignInfo::kValid},
                    SignCase{"signed.exe", "ALL_PUBLISHER", CCodeSignInfo::kValid},
                    SignCase{"signed.exe", "Other Publisher;Kestrel Test Publisher", CCodeSignInfo::kValid},
                    SignCase{"signed.exe", "Other Publisher;;Kestrel Test Publisher",
                             CCodeSignInfo::kPublisherNotAccepted},
                    SignCase{"signed.exe", "kestrel test publisher", CCodeSignInfo::kPublisherNotAccepted},
                    SignCase{"other-publisher.exe", kPublisher, CCodeSignInfo::kPublisherNotAccepted},
                    SignCase{"other-publisher.exe", "ALL_PUBLISHER", CCodeSignInfo::kValid},
                    SignCase{"untrusted.exe", kPublisher, CCodeSignInfo::kNotTrusted},
                    SignCase{"untrusted.exe", "ALL_PUBLISHER", CCodeSignInfo::kNotTrusted},
                    SignCase{"tampered.exe", kPublisher, CCodeSignInfo::kNotTrusted},
                    SignCase{"unsigned.exe", "ALL_PUBLISHER", CCodeSignInfo::kSignerUnreadable},
                    SignCase{"ca.pem", "ALL_PUBLISHER", CCodeSignInfo::kSignerUnreadable},
                    SignCase{"missing.exe", "ALL_PUBLISHER", CCodeSignInfo::kSignerUnreadable}));

TEST(CodeSignInfo, ReadsTheSignerAndIssuerDisplayNames) {
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    ASSERT_EQ(info.CheckPublisher(installers::Path("signed.exe"), "ALL_PUBLISHER", 1), CCodeSignInfo::kValid);
    EXPECT_EQ(info.SubjectName(), kPublisher);
    EXPECT_EQ(info.IssuerName(), "Kestrel Test Root CA");
    EXPECT_EQ(info.TimestampSubjectName(), "");
}

TEST(CodeSignInfo, TheSystemStoreDoesNotTrustTheTestRoot) {
    CCodeSignInfo info({}, std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(installers::Path("signed.exe"), kPublisher, 3), CCodeSignInfo::kNotTrusted);
}

TEST(CodeSignInfo, BytesAppendedAfterTheSignatureBreakTrust) {
    TempFolder folder;
    const std::string copy = folder / "appended.exe";
    std::filesystem::copy_file(installers::Path("signed.exe"), copy);
    std::ofstream(copy, std::ios::binary | std::ios::app) << "payload";
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(copy, kPublisher, 1), CCodeSignInfo::kNotTrusted);
}

TEST(CodeSignInfo, SignatureTableLengthBeyondTheFileIsUnreadable) {
    TempFolder folder;
    const std::string copy = folder / "cut.exe";
    const auto size = std::filesystem::file_size(installers::Path("signed.exe"));
    std::filesystem::copy_file(installers::Path("signed.exe"), copy);
    std::filesystem::resize_file(copy, size - 100);
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(copy, "ALL_PUBLISHER", 1), CCodeSignInfo::kSignerUnreadable);
}

TEST(CodeSignInfo, AnUnknownDigestAlgorithmIsNotTrustedAndLeavesNothingBehind) {
    std::ifstream in(installers::Path("signed.exe"), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The first SHA-256 identifier after the signed-data type is the signed data's digest algorithm.
    const std::string signedData("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
    const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
    const size_t at = bytes.find(sha256, bytes.find(signedData));
    ASSERT_NE(at, std::string::npos);
    bytes[at + sha256.size() - 1] = '\x7f';
    TempFolder folder;
    const std::string copy = folder / "unknown-digest.exe";
    std::ofstream(copy, std::ios::binary) << bytes;
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    // Under the leak checker a copy of the content kept by the failed verification fails this program.
    EXPECT_EQ(info.CheckPublisher(copy, kPublisher, 1), CCodeSignInfo::kNotTrusted);
}

struct AcceptCase {
    const char* accepted;
    const char* subject;
    bool expected;
};

TEST(CodeSignInfo, AcceptedPublisherTextRules) {
    const AcceptCase cases[] = {
        {"A;B", "B", true},
        {"A;;B", "B", false},
        {"a", "A", false},
        {"A;", "A", true},
        {"", "A", false},
        {";A", "A", false},
        {"ALL_PUBLISHER", "Z", true},
        {"ALL_PUBLISHER;Z", "Y", false},
        {"A B", "A", false},
        {"A", "A B", false},
    };
    for (const AcceptCase& c : cases) {
        EXPECT_EQ(CCodeSignInfo::IsPublisherAccepted(c.accepted, c.subject), c.expected)
            << '"' << c.accepted << "\" with \"" << c.subject << '"';
    }
}

}  // namespace
