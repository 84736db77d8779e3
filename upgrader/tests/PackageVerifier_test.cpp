/*
 * Exercises PackageVerifier against prepared installer files. Each test writes an installed
 * version into a file-backed registry and builds the package expectations (size, publisher list,
 * MD5, SHA-256) and an installed trust. It then runs VerifyPackage and checks the result, the
 * standard output and the lines passed to the log callback, grouped by level. Further tests check
 * how EffectivePublishers combines the described and pinned publisher lists, when InstalledTrust
 * honours or refuses a trust file, the whole-file SHA-256 check, and digests taken during a
 * download standing in for reading the file.
 */
#include "PackageVerifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CCodeSignInfo.h"
#include "Digest.h"
#include "ImageDigest.h"
#include "PackageDigests.h"
#include "os/Registry.h"
#include "support/Installers.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using testing::ElementsAre;

// The publisher that signed.exe is accepted under (AllChecksPass); used both as the described list
// and as the pinned list.
constexpr char kPublisher[] = "Kestrel Test Publisher";

// One table row: an empty expectedOut skips the output check, while an empty expectedLog requires
// that no level-3 line be logged at all.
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
    // Backed by a JSON file in the temporary folder, so each case starts from a registry holding
    // only what it writes.
    const os::Registry registry(folder / "registry.json");
    if (c.installed != nullptr) {
        // The version is widened one byte per character, which holds for the ASCII versions in the
        // table.
        ASSERT_TRUE(registry.WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version",
                                         std::wstring(c.installed, c.installed + std::strlen(c.installed))));
    }
    const std::string path = installers::Path(c.file);
    std::error_code ignored;
    // The error_code overload throws nothing for missing.exe; file_size then returns the all-ones
    // value, which this cast turns into -1.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ignored));
    // "<md5>" and "<MD5>" are replaced by the file's digest; any other text, including empty, is
    // passed through as written.
    std::string hash = c.hash;
    const std::string digest = nsUtility::FileMd5(path);
    if (hash == "<md5>") {
        hash = digest;
    } else if (hash == "<MD5>") {
        // An upper-case copy of the digest; UpperCaseHash passes with it, so the comparison
        // ignores case.
        hash.clear();
        for (const char ch : digest) {
            hash.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
        }
    }
    std::vector<std::string> errors;
    std::vector<std::string> notes;
    std::ostringstream out;
    PackageVerifier verifier(
        {size + c.sizeDelta, c.verification, hash, ""}, {c.installedTrust, installers::TrustedCa()}, registry,
        [&](int level, std::string_view text) {
            if (level == 7) {
                return;  // why a signature is not trusted: CCodeSignInfo's own tests check the reasons
            }
            EXPECT_TRUE(level == 3 || level == 5) << level;
            (level == 3 ? errors : notes).emplace_back(text);
        },
        out);

    EXPECT_EQ(verifier.VerifyPackage(path), c.passes);
    if (*c.expectedOut != '\0') {
        std::string expected = c.expectedOut;
        // Each placeholder's first occurrence becomes a number: for a 1000-byte file, OneByteShort
        // expects "download size is 1000, actual size is 1001".
        for (const auto& [key, value] : {std::pair{"<size>", size}, std::pair{"<size+1>", size + 1}}) {
            const auto at = expected.find(key);
            if (at != std::string::npos) {
                expected.replace(at, std::strlen(key), std::to_string(value));
            }
        }
        // A substring search, so the output may hold other text around the expected line.
        EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
    }
    if (*c.expectedLog != '\0') {
        std::string expected = c.expectedLog;
        const auto at = expected.find("<md5>");
        if (at != std::string::npos) {
            // 5 is the length of "<md5>"; WrongHash's line names the file's actual digest there.
            expected.replace(at, 5, digest);
        }
        // Exactly one error line is expected, since verification stops at the first failed check;
        // ASSERT keeps errors[0] from being read when the vector is empty.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], expected);
    } else {
        // The streamed message is evaluated only when the assertion fails, so errors[0] is read
        // only when the vector is non-empty.
        EXPECT_TRUE(errors.empty()) << errors[0];
    }
    // Without a list installed beside the program the checks say nothing beyond their failures.
    if (*c.installedTrust == '\0') {
        // As above, notes[0] is read only when notes is non-empty.
        EXPECT_TRUE(notes.empty()) << notes[0];
    }
}

// Well-formed MD5 text that signed.exe's digest is expected not to equal, so the check itself
// fails rather than a format check.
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
        VerifyCase{"AllPublishersWithoutAPinnedList", "other-publisher.exe", 0, "3.2.0.5", "ALL_PUBLISHER",
                   "", "", true, "", ""},
        VerifyCase{"InstalledListAcceptsItsPublisher", "signed.exe", 0, "3.2.0.5", "", "", kPublisher, true,
                   "", ""}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// Within the description's order, names found in both lists are kept (kNarrowed). With no overlap,
// an empty description or ALL_PUBLISHER, the pinned list wins unchanged (kPinned). With no pinned
// list, the description is used as given (kDescription), and with neither list the result is
// kNone.
TEST(EffectivePublishers, ThePinnedListCanOnlyBeNarrowed) {
    using Rule = PublisherRule;
    const struct {
        const char* described;
        const char* installed;
        PublisherChoice expected;
    } cases[] = {
        {"", "", {Rule::kNone, ""}},
        {"A;B", "", {Rule::kDescription, "A;B"}},
        {"ALL_PUBLISHER", "", {Rule::kDescription, "ALL_PUBLISHER"}},
        {"A;B;C", "C;A", {Rule::kNarrowed, "A;C"}},
        {"A;;C", "C;A", {Rule::kNarrowed, "A"}},
        {"", "C;A", {Rule::kPinned, "C;A"}},
        {"ALL_PUBLISHER", "C;A", {Rule::kPinned, "C;A"}},
        {"B", "C;A", {Rule::kPinned, "C;A"}},
        {"a;c", "C;A", {Rule::kPinned, "C;A"}},
    };
    // For "A;;C" against "C;A", the empty entry ends the described list after "A", so only "A"
    // survives the narrowing.
    for (const auto& c : cases) {
        const PublisherChoice choice = PackageVerifier::EffectivePublishers(c.described, c.installed);
        EXPECT_EQ(choice.rule, c.expected.rule) << c.described << " / " << c.installed;
        EXPECT_EQ(choice.accepted, c.expected.accepted) << c.described << " / " << c.installed;
    }
}

TEST(EffectivePublishers, AllPublishersAgainstThePinnedListRefusesAnotherPublishersInstaller) {
    // ALL_PUBLISHER against a pinned list yields the pinned list itself, which CheckPublisher then
    // applies: the other publisher's file is refused and signed.exe passes.
    const PublisherChoice choice = PackageVerifier::EffectivePublishers("ALL_PUBLISHER", kPublisher);
    nsUtility::CCodeSignInfo signInfo(installers::TrustedCa());
    EXPECT_EQ(signInfo.CheckPublisher(installers::Path("other-publisher.exe"), choice.accepted, 1),
              nsUtility::CCodeSignInfo::kPublisherNotAccepted);
    EXPECT_EQ(signInfo.CheckPublisher(installers::Path("signed.exe"), choice.accepted, 1),
              nsUtility::CCodeSignInfo::kValid);
}

// A verifier of signed.exe (installed 3.2.0.5) under `trust`, with its log lines as "<level>: <text>".
struct VerifyRun {
    bool passed;
    std::vector<std::string> log;
};
VerifyRun Verify(const PackageExpectations& expected, const PackageTrust& trust) {
    TempFolder folder;
    const os::Registry registry(folder / "registry.json");
    EXPECT_TRUE(registry.WriteString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version", L"3.2.0.5"));
    VerifyRun run{false, {}};
    std::ostringstream out;
    PackageVerifier verifier(
        expected, trust, registry,
        [&](int level, std::string_view text) {
            // Every level is recorded, so ElementsAre matches fail on any extra note or error.
            run.log.push_back(std::to_string(level) + ": " + std::string(text));
        },
        out);
    run.passed = verifier.VerifyPackage(installers::Path("signed.exe"));
    return run;
}

// The described size for expectations on signed.exe, so the size check passes.
int64_t SignedSize() {
    return static_cast<int64_t>(std::filesystem::file_size(installers::Path("signed.exe")));
}

// A successful publisher check logs exactly one note, which names the rule chosen by
// EffectivePublishers and the list it accepted.
TEST(PinnedPublishers, TheLogSaysWhichRuleDecided) {
    const PackageTrust pinned{kPublisher, installers::TrustedCa()};
    EXPECT_THAT(Verify({SignedSize(), "ALL_PUBLISHER", "", ""}, pinned).log,
                ElementsAre("5: publisher check by the pinned list: Kestrel Test Publisher"));
    EXPECT_THAT(Verify({SignedSize(), "Other;Kestrel Test Publisher", "", ""}, pinned).log,
                ElementsAre("5: publisher check by the description's list narrowed to the pinned list: "
                            "Kestrel Test Publisher"));
}

// One trust-file row; mode is applied with chmod after the file is written.
struct TrustFileCase {
    const char* name;
    const char* text;  // nullptr: no file
    mode_t mode;
    const char* publishers;  // what the file yields
    const char* refusal;     // how its refusal ends; empty: not refused
};

class InstalledTrustFile : public testing::TestWithParam<TrustFileCase> {};

TEST_P(InstalledTrustFile, IsHonouredOnlyWhenOnlyItsOwnerCanChangeIt) {
    const TrustFileCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "HoistwellTrust.json";
    if (c.text != nullptr) {
        // The stream closes at the end of this statement, so chmod acts on the complete file; an
        // explicit mode keeps the process umask from deciding the case.
        std::ofstream(path) << c.text;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    const PackageTrust trust = PackageVerifier::InstalledTrust(path);
    // A refused file yields no publishers, so it never acts as an empty list.
    EXPECT_EQ(trust.acceptedPublishers, c.publishers);
    if (*c.refusal == '\0') {
        EXPECT_EQ(trust.refusal, "");
        return;
    }
    // The refusal text is the file's path followed by the reason.
    EXPECT_EQ(trust.refusal, path + c.refusal);
    // A refused file refuses every installer, even one the description would let through unchecked.
    const VerifyRun run = Verify({SignedSize(), "", "", ""}, trust);
    EXPECT_FALSE(run.passed);
    // The refusal is logged at level 3 first, then the publisher check fails with its usual line.
    EXPECT_THAT(run.log, ElementsAre("3: installed publisher list refused: " + path + c.refusal,
                                     "3: check installation sign fail"));
}

// 0644 is honoured, while 0664 and 0646 are refused. A missing closing brace, a top-level array
// and a non-text acceptedPublishers all give the same does-not-parse reason.
INSTANTIATE_TEST_SUITE_P(
    Files, InstalledTrustFile,
    testing::Values(
        TrustFileCase{"NoFile", nullptr, 0, "", ""},
        TrustFileCase{"OwnerWritable", R"({"acceptedPublishers":"A;B"})", 0644, "A;B", ""},
        TrustFileCase{"GroupWritable", R"({"acceptedPublishers":"A;B"})", 0664, "",
                      ": writable by group or others"},
        TrustFileCase{"OthersWritable", R"({"acceptedPublishers":"A;B"})", 0646, "",
                      ": writable by group or others"},
        TrustFileCase{
            "DoesNotParse", R"({"acceptedPublishers":"A;B")", 0600, "",
            R"(: does not parse as {"acceptedPublishers": text, "caFile": text, "tlsCaFile": text, "descriptionKey": text})"},
        TrustFileCase{
            "NotAnObject", R"(["A"])", 0600, "",
            R"(: does not parse as {"acceptedPublishers": text, "caFile": text, "tlsCaFile": text, "descriptionKey": text})"},
        TrustFileCase{
            "PublishersNotText", R"({"acceptedPublishers":["A"]})", 0600, "",
            R"(: does not parse as {"acceptedPublishers": text, "caFile": text, "tlsCaFile": text, "descriptionKey": text})"}),
    [](const testing::TestParamInfo<TrustFileCase>& info) { return std::string(info.param.name); });

struct Sha256Case {
    const char* name;
    const char* sha256;  // "<sha256>": the file's digest, "<SHA256>": in upper case
    bool passes;
};

class WholeFileSha256 : public testing::TestWithParam<Sha256Case> {};

// Only the SHA-256 varies: the size and MD5 come from signed.exe, and with no described or pinned
// publishers the publisher check is skipped.
TEST_P(WholeFileSha256, IsCheckedBesideTheMd5) {
    const std::string path = installers::Path("signed.exe");
    const nsUtility::Digests digests = nsUtility::FileDigests(path, true);
    std::string sha256 = GetParam().sha256;
    if (sha256 == "<sha256>") sha256 = digests.sha256;
    if (sha256 == "<SHA256>") {
        sha256 = digests.sha256;
        for (char& ch : sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const VerifyRun run = Verify({SignedSize(), "", digests.md5, sha256}, {});
    EXPECT_EQ(run.passed, GetParam().passes);
    if (GetParam().passes) {
        // A passing run logs nothing at all, not even a note.
        EXPECT_THAT(run.log, ElementsAre());
    } else {
        EXPECT_THAT(run.log, ElementsAre("3: check installation sha256 fail, file sha256 is " +
                                         digests.sha256 + ", described sha256 is " + sha256));
    }
}

// Malformed text and a 32-digit MD5 in place of the SHA-256 both fail with the same line as a
// wrong digest; upper case is accepted.
INSTANTIATE_TEST_SUITE_P(
    Digests, WholeFileSha256,
    testing::Values(Sha256Case{"Right", "<sha256>", true}, Sha256Case{"UpperCase", "<SHA256>", true},
                    Sha256Case{"Wrong", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                               false},
                    Sha256Case{"Malformed", "not-a-digest", false},
                    Sha256Case{"AnMd5InItsPlace", "0123456789abcdef0123456789abcdef", false}),
    [](const testing::TestParamInfo<Sha256Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct StreamedCase {
    const char* name;
    // Applied to the streamed result after Finish, before verification.
    std::function<void(PackageDigests::Result&)> change;  // what differs from the file's own digests
    bool passes;
    const char* expectedLog;
};

// Gives gtest the case name to print for a parameter holding a std::function.
void PrintTo(const StreamedCase& c, std::ostream* out) { *out << c.name; }

class StreamedDigestsCheck : public testing::TestWithParam<StreamedCase> {};

// Digests taken during the download stand for the file's: one that differs from the file fails its check
// with that check's line, as the file's own bytes would.
TEST_P(StreamedDigestsCheck, AreComparedInPlaceOfTheFile) {
    const StreamedCase& c = GetParam();
    TempFolder folder;
    const os::Registry registry(folder / "registry.json");
    const std::string path = installers::Path("signed.exe");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole file is fed in two pieces split at byte 1000, so the streamed digests must match a
    // single pass over the file.
    PackageDigests digests(bytes.size(), true, true);
    digests.Feed(bytes.substr(0, 1000));
    digests.Feed(bytes.substr(1000));
    auto streamed = digests.Finish();
    // AnotherImageDigest alters imageSha256, so it must be present.
    ASSERT_TRUE(streamed && streamed->imageSha256);
    c.change(*streamed);

    std::vector<std::string> errors;
    std::ostringstream out;
    const nsUtility::Digests file = nsUtility::FileDigests(path, true);
    // The expectations use the file's own digests, so any failure can come only from the altered
    // streamed value.
    PackageVerifier verifier(
        {static_cast<int64_t>(bytes.size()), kPublisher, file.md5, file.sha256},
        {"", installers::TrustedCa()}, registry,
        [&](int level, std::string_view text) {
            if (level == 3) errors.emplace_back(text);
        },
        out);
    // The streamed result is passed by pointer and compared in place of digests read from the
    // file.
    EXPECT_EQ(verifier.VerifyPackage(path, &*streamed), c.passes);
    if (*c.expectedLog == '\0') {
        EXPECT_THAT(errors, testing::IsEmpty());
    } else {
        // Other error lines may come with the expected one; only one containing it is required.
        EXPECT_THAT(errors, testing::Contains(testing::HasSubstr(c.expectedLog)));
    }
}

// Flipping the lowest bit of the image digest's first byte makes the signature check fail, so the
// streamed image digest takes part in that check.
INSTANTIATE_TEST_SUITE_P(
    Streamed, StreamedDigestsCheck,
    testing::Values(StreamedCase{"TheFilesOwn", [](PackageDigests::Result&) {}, true, ""},
                    StreamedCase{"AnotherMd5",
                                 [](PackageDigests::Result& r) { r.whole.md5 = std::string(32, '0'); }, false,
                                 " check installation hash fail,failed hash is 00000000"},
                    StreamedCase{"AnotherSha256",
                                 [](PackageDigests::Result& r) { r.whole.sha256 = std::string(64, '0'); },
                                 false, "check installation sha256 fail"},
                    StreamedCase{"AnotherImageDigest",
                                 [](PackageDigests::Result& r) { r.imageSha256->front() ^= 1; }, false,
                                 "check installation sign fail"}),
    [](const testing::TestParamInfo<StreamedCase>& info) { return info.param.name; });

// Sections handed over in order, kept ones first, give the digests of the whole file; bytes short of the
// package give none, so that the check reads the file.
TEST(PackageDigests, SectionsInOrderGiveTheWholeFilesDigests) {
    std::ifstream in(installers::Path("signed.exe"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PackageDigests digests(bytes.size(), true, true);
    // The first 4096 bytes go through FeedCopy and the rest through two Feed calls, whose returned
    // text is expected to be empty for these sections.
    digests.FeedCopy(bytes.substr(0, 4096));
    std::string storage = digests.Feed(bytes.substr(4096, 4096));
    EXPECT_TRUE(storage.empty());
    storage = digests.Feed(bytes.substr(8192));
    EXPECT_TRUE(storage.empty());
    const auto result = digests.Finish();
    ASSERT_TRUE(result);
    // The streamed MD5, SHA-256 and image digest must equal those computed over the whole buffer
    // in one pass.
    EXPECT_EQ(result->whole.md5, nsUtility::BufferMd5(bytes.data(), bytes.size()));
    EXPECT_EQ(result->whole.sha256, nsUtility::BufferDigests(bytes.data(), bytes.size(), true).sha256);
    nsUtility::ImageDigest image(bytes.size());
    image.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(result->imageSha256, image.Finish());

    // Omitting the first byte leaves the bytes short of the package's size, so Finish gives no
    // result.
    PackageDigests shortOfOne(bytes.size(), false, true);
    shortOfOne.Feed(bytes.substr(1));
    EXPECT_FALSE(shortOfOne.Finish());
}

}  // namespace
