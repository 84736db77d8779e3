/*
 * Tests signed update descriptions end to end. RemoteUpdateInfo loads a description from
 * DevServer, and when it has a DescriptionVerifier it also fetches the ".sig" beside it. It checks
 * that signature against the public key, the description's SHA-256, the expiry and the highest
 * version accepted before, which the verifier keeps in a file in the brand's work folder. A
 * refusal is logged with its reason and fails the load, and moving to the next source then loads a
 * valid description. The UTC time parser, the signature URL rule, the size bound and the
 * permission rule for files named in the trust JSON are tested as well.
 */
#include "DescriptionVerifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DescriptionSignature.h"
#include "DevDescriptionSigner.h"
#include "DevServer.h"
#include "HttpClient.h"
#include "PackageVerifier.h"
#include "RemoteUpdateInfo.h"
#include "UpgraderSettings.h"
#include "support/UpgraderTestHost.h"
#include "testing/SigningKey.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

using namespace std::chrono_literals;

// Two releases, the second newer, so replay and mix-and-match cases have a distinct validly signed
// body to draw from.
const char* const kRelease = R"({"version":"3.2.0","hash":"0123456789abcdef0123456789abcdef","totalSize":4})";
const char* const kOtherRelease =
    R"({"version":"3.2.5","hash":"fedcba9876543210fedcba9876543210","totalSize":4})";

// Only 'Z' or '+00:00' zones are accepted, with an optional fraction. A date alone, a missing
// zone, a non-zero offset, an impossible day, hour 24, a space separator, trailing text and a dot
// without digits are all refused.
TEST(DescriptionSignatureTimes, OnlyRfc3339UtcTimesParse) {
    using std::chrono::sys_days;
    const auto midnight = sys_days(std::chrono::year(2026) / 12 / 13);
    EXPECT_EQ(DescriptionSignature::ParseUtcTime("2026-12-13T00:00:00Z"), midnight);
    EXPECT_EQ(DescriptionSignature::ParseUtcTime("2026-12-13T01:02:03.25+00:00"), midnight + 1h + 2min + 3s);
    for (const char* bad : {"", "2026-12-13", "2026-12-13T00:00:00", "2026-12-13T00:00:00+01:00",
                            "2026-02-30T00:00:00Z", "2026-12-13T24:00:00Z", "2026-12-13 00:00:00Z",
                            "2026-12-13T00:00:00Z\nsha256: x", "2026-12-13T00:00:00.Z"}) {
        EXPECT_FALSE(DescriptionSignature::ParseUtcTime(bad)) << bad;
    }
}

// ".sig" goes at the end of the path, before any query or fragment.
TEST(DescriptionSignatureUrl, SigIsAppendedToThePathKeepingTheQuery) {
    EXPECT_EQ(DescriptionVerifier::SignatureUrl("http://h/update/main"), "http://h/update/main.sig");
    EXPECT_EQ(DescriptionVerifier::SignatureUrl("https://h:8/u/m?brand=a&v=1"),
              "https://h:8/u/m.sig?brand=a&v=1");
    EXPECT_EQ(DescriptionVerifier::SignatureUrl("http://h/u/m#top"), "http://h/u/m.sig#top");
}

// Two sources on the reference server: "first" is where each forgery is served, "second" a valid
// signed description, which must be taken once the first has been refused.
class SignedDescriptionTest : public testing::Test {
protected:
    // The counter keeps repeated runs in one process apart even when the pid and the seed are the
    // same.
    void SetUp() override {
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_client.Init());
        // The work folder sits in the shared temporary folder: a brand of this process and test alone.
        m_settings.brand = L"signed-" + std::to_wstring(::getpid()) + L"-" +
                           std::to_wstring(testing::UnitTest::GetInstance()->random_seed()) + L"-" +
                           std::to_wstring(++s_runs);
        m_settings.version = L"3.1.0";
        m_settings.downloadInfoUrl = m_server.BaseUrl() + "/update/first";
        m_settings.downloadUrl = m_server.BaseUrl() + "/package/first";
        // One backup entry whose description URL is the "second" source, so the source after the
        // first is always that one.
        m_settings.downloadInfoBackupUrl =
            R"([{"metaUrl":")" + m_server.BaseUrl() + R"(/update/second","appUrl":"x","seq":5}])";
        // The second source is always signed correctly, so each refused first source can be
        // followed by a successful load.
        Descriptions().Set("second", kOtherRelease);
        Descriptions().SetSignature("second", Publisher().Sign(kOtherRelease));
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_settings.WorkFolder(), ignored);
    }

    DevUpdateDescriptions& Descriptions() { return m_server.State().UpdateDescriptions(); }
    // Signs with the fixture key; the lifetime sets the expiry, so a negative value gives a
    // signature that has already expired.
    DevDescriptionSigner Publisher(long long lifetime = 3600) const { return {m_key.PrivatePem(), lifetime}; }
    DescriptionVerifier Verifier() const {
        // The empty text means the key is not refused; the work folder is where the kept version
        // lives.
        return DescriptionVerifier(m_key.PublicPem(), "", m_settings.WorkFolder());
    }

    // Loads the first source (expecting a refusal naming `reason`) and then the second.
    void ExpectRefusedThenNextSourceTaken(const std::string& name, const std::string& reason) {
        const size_t mark = ProcessLog().Count();
        RemoteUpdateInfo info(&m_client, m_settings);
        info.SetVerifier(Verifier());
        // Builds the source list so that SourceIndex() + 1 names the backup source.
        info.BuildSources();
        EXPECT_EQ(info.Load(), RemoteUpdateInfo::kFailed) << name;
        EXPECT_TRUE(ProcessLog().WaitForText(mark, "update description refused: " + reason)) << name;
        // A refused description is left unparsed, so none of its fields reach the decision.
        EXPECT_FALSE(info.IsParsed()) << name;
        info.SetSourceIndex(info.SourceIndex() + 1);
        EXPECT_EQ(info.Load(), RemoteUpdateInfo::kLoaded) << name;
        EXPECT_EQ(info.Version(), "3.2.5") << name;
    }

    static inline int s_runs = 0;
    testsupport::SigningKey m_key;
    TempFolder m_work;
    DevServer m_server{""};
    HttpClient m_client{nullptr, nullptr};
    UpgraderSettings m_settings;
};

TEST_F(SignedDescriptionTest, AValidSignatureIsAcceptedAndItsVersionKept) {
    Descriptions().Set("first", kRelease);
    Descriptions().SetSigner(Publisher());
    const size_t mark = ProcessLog().Count();
    RemoteUpdateInfo info(&m_client, m_settings);
    info.SetVerifier(Verifier());
    ASSERT_EQ(info.Load(), RemoteUpdateInfo::kLoaded);
    EXPECT_EQ(info.Version(), "3.2.0");
    EXPECT_TRUE(ProcessLog().WaitForText(mark, "update description signature verified, version 3.2.0"));
    // Acceptance writes the version to the kept file, and later loads treat it as the floor.
    std::ifstream kept(m_settings.WorkFolder() + "/" + DescriptionVerifier::kVersionFileName);
    std::string version;
    std::getline(kept, version);
    EXPECT_EQ(version, "3.2.0");
}

TEST_F(SignedDescriptionTest, ForgedStaleOrMissingSignaturesAreRefusedAndTheNextSourceIsTried) {
    const std::string release = kRelease;
    const std::string releaseSha = DevDescriptionSigner::Sha256Hex(release);
    const std::string later = DevDescriptionSigner::UtcText(std::chrono::system_clock::now() + 1h);
    const testsupport::SigningKey stranger;
    struct Case {
        std::string name;
        std::string served;     // the description the first source answers
        std::string signature;  // its ".sig"; empty: none (404)
        std::string reason;
    };
    // The same body with another version hashes differently from the one signed.
    std::string flipped = release;
    flipped.replace(flipped.find("3.2.0"), 5, "9.9.9");
    std::string wrongSignature = Publisher().Sign(release);
    // 13 is the length of "signature":" including its quotes, so the first four characters of the
    // signature value are replaced.
    wrongSignature.replace(wrongSignature.find(R"("signature":")") + 13, 4, "AAAA");
    // Each case fails at a different step: key, signature bytes, body hash, expiry, fetch, JSON
    // parse, required fields and time format. The re-signed case carries a valid signature over a
    // hash that is not the served body's. In the smuggled case the expiry holds a newline and a
    // second sha256 line, and it must fail as a time instead of yielding another field.
    for (const Case& c : {
             Case{"wrong key", release, DevDescriptionSigner(stranger.PrivatePem(), 3600).Sign(release),
                  "the signature does not verify with the description key"},
             Case{"signature bytes altered", release, wrongSignature,
                  "the signature does not verify with the description key"},
             Case{"description bytes tampered after signing", flipped, Publisher().Sign(release),
                  "the signature is for another description (signed sha256 " + releaseSha},
             Case{"mix-and-match: another release's signature", release, Publisher().Sign(kOtherRelease),
                  "the signature is for another description"},
             Case{"sha256 that does not match, re-signed expiry", release,
                  Publisher().Sign(std::string(64, 'a'), later), "the signature is for another description"},
             Case{"expired", release, Publisher(-60).Sign(release), "the signature expired at "},
             Case{"missing", release, "",
                  "no signature could be fetched from " + m_server.BaseUrl() + "/update/first.sig"},
             Case{"not JSON", release, "sha256 and so on", "the signature does not parse"},
             Case{"no expiry", release, R"({"sha256":")" + releaseSha + R"(","signature":"AAAA"})",
                  R"(the signature lacks "sha256", "expires" or "signature" as text)"},
             Case{"a line smuggled into the expiry", release,
                  Publisher().Sign(releaseSha, later + "\nsha256: " + releaseSha),
                  "the signature's expiry is not an RFC 3339 UTC time"},
         }) {
        Descriptions().Set("first", c.served);
        // An empty signature means the server answers 404 for the ".sig".
        if (c.signature.empty()) {
            Descriptions().ClearSignature("first");
        } else {
            Descriptions().SetSignature("first", c.signature);
        }
        ExpectRefusedThenNextSourceTaken(c.name, c.reason);
    }
}

TEST_F(SignedDescriptionTest, AnOlderSignedDescriptionIsRefusedOnceANewerOneWasAccepted) {
    // The mirror accepted 3.2.5 before; now it replays the validly signed, unexpired 3.2.0.
    Descriptions().Set("first", kOtherRelease);
    // The first load runs in its own block, so 3.2.5 is kept as the floor before the replay is
    // tried.
    Descriptions().SetSigner(Publisher());
    {
        RemoteUpdateInfo info(&m_client, m_settings);
        info.SetVerifier(Verifier());
        ASSERT_EQ(info.Load(), RemoteUpdateInfo::kLoaded);
    }
    Descriptions().Set("first", kRelease);
    const std::string laterRelease = R"({"version":"3.3.0","totalSize":4})";
    Descriptions().Set("second", laterRelease);
    Descriptions().SetSignature("second", Publisher().Sign(laterRelease));
    const size_t mark = ProcessLog().Count();
    RemoteUpdateInfo info(&m_client, m_settings);
    info.SetVerifier(Verifier());
    info.BuildSources();
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kFailed);
    EXPECT_TRUE(ProcessLog().WaitForText(
        mark, "update description refused: the signed description offers version 3.2.0, lower than 3.2.5"));
    EXPECT_FALSE(info.IsParsed());
    // Setting index 1 directly selects the backup source.
    info.SetSourceIndex(1);
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kLoaded);
    EXPECT_EQ(info.Version(), "3.3.0");
    // The higher version is the floor from now on.
    Descriptions().Set("first", kOtherRelease);
    // After 3.3.0 is accepted, even 3.2.5, which passed before, is below the floor and refused.
    RemoteUpdateInfo replay(&m_client, m_settings);
    replay.SetVerifier(Verifier());
    EXPECT_EQ(replay.Load(), RemoteUpdateInfo::kFailed);
}

TEST_F(SignedDescriptionTest, AKeptVersionOthersCouldWriteRefusesEveryDescription) {
    Descriptions().Set("first", kRelease);
    Descriptions().SetSigner(Publisher());
    // A floor is recorded and then made writable by everyone; the verifier then refuses any
    // description, whatever its version.
    ASSERT_TRUE(Verifier().RecordVersion("3.0.0"));
    const std::string kept = m_settings.WorkFolder() + "/" + DescriptionVerifier::kVersionFileName;
    ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
    // Whatever source answers: the floor itself may have been lowered.
    const size_t mark = ProcessLog().Count();
    RemoteUpdateInfo info(&m_client, m_settings);
    info.SetVerifier(Verifier());
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kFailed);
    EXPECT_TRUE(ProcessLog().WaitForText(
        mark, "update description refused: the kept description version cannot be trusted: " + kept));
}

TEST_F(SignedDescriptionTest, ARefusedKeyRefusesEveryDescription) {
    Descriptions().Set("first", kRelease);
    Descriptions().SetSigner(Publisher());
    const size_t mark = ProcessLog().Count();
    RemoteUpdateInfo info(&m_client, m_settings);
    // A verifier built with a refusal text refuses every description and puts that text into the
    // logged reason.
    info.SetVerifier(
        DescriptionVerifier("", "descriptionKey k.pem: writable by group or others", m_work.Path()));
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kFailed);
    EXPECT_TRUE(ProcessLog().WaitForText(
        mark, "update description refused: the installed description key is refused: descriptionKey k.pem"));
}

TEST_F(SignedDescriptionTest, WithoutAKeyDescriptionsLoadUnsignedAsBefore) {
    Descriptions().Set("first", kRelease);
    RemoteUpdateInfo info(&m_client, m_settings);
    EXPECT_EQ(info.Load(), RemoteUpdateInfo::kLoaded);
    // Without SetVerifier only the description itself is requested, never a ".sig".
    EXPECT_EQ(m_server.State().Journal().size(), 1u) << "no signature is asked for";
}

TEST_F(SignedDescriptionTest, ADescriptionBodyOverOneMebibyteIsRefusedAsItArrives) {
    // Just under the bound loads; one byte more is refused, with or without a key.
    const std::string head = R"({"version":"3.2.0","link":")";
    const std::string tail = R"("})";
    const size_t limit = static_cast<size_t>(RemoteUpdateInfo::kMaxDescriptionBytes);
    for (const size_t size : {limit, limit + 1}) {
        Descriptions().Set("first", head + std::string(size - head.size() - tail.size(), 'x') + tail);
        const size_t mark = ProcessLog().Count();
        RemoteUpdateInfo info(&m_client, m_settings);
        const int result = info.Load();
        if (size == limit) {
            EXPECT_EQ(result, RemoteUpdateInfo::kLoaded);
        } else {
            EXPECT_EQ(result, RemoteUpdateInfo::kFailed);
            EXPECT_TRUE(
                ProcessLog().WaitForText(mark, "update description refused: longer than 1048576 bytes"));
        }
    }
}

// The files HoistwellTrust.json names are held to its own rule.
TEST(InstalledDescriptionKey, NamedFilesCountOnlyWhenOnlyTheirOwnerCanChangeThem) {
    // Modes 0646, 0664 and 0606 each carry a group or other write bit. Mode 0 means no file is
    // written, giving "missing".
    const testsupport::SigningKey key;
    struct Case {
        const char* name;
        const char* member;
        std::string content;
        mode_t mode;
        std::string refusal;  // the refusal's start after the member name; empty: accepted
    };
    for (const Case& c : {
             Case{"key", "descriptionKey", key.PublicPem(), 0644, ""},
             Case{"key writable by others", "descriptionKey", key.PublicPem(), 0646,
                  "writable by group or others"},
             Case{"key that is no Ed25519 key", "descriptionKey", "-----BEGIN PUBLIC KEY-----\n", 0644,
                  "not an Ed25519 public key"},
             Case{"CA file writable by the group", "caFile", "roots", 0664, "writable by group or others"},
             Case{"TLS CA file writable by others", "tlsCaFile", "roots", 0606,
                  "writable by group or others"},
             Case{"CA file missing", "caFile", "", 0, "missing"},
         }) {
        TempFolder folder;
        const std::string named = folder / "named.pem";
        if (c.mode != 0) {
            std::ofstream(named) << c.content;
            ASSERT_EQ(::chmod(named.c_str(), c.mode), 0);
        }
        std::ofstream(folder / "HoistwellTrust.json") << R"({")" << c.member << R"(":"named.pem"})";
        const PackageTrust trust = PackageVerifier::InstalledTrust(folder / "HoistwellTrust.json");
        if (c.refusal.empty()) {
            EXPECT_EQ(trust.refusal, "") << c.name;
            EXPECT_EQ(trust.descriptionKey, key.PublicPem()) << c.name;
        } else {
            // rfind(..., 0) == 0 checks that the refusal starts with the member name, the path and
            // the reason.
            EXPECT_EQ(trust.refusal.rfind(std::string(c.member) + " " + named + ": " + c.refusal, 0), 0u)
                << c.name << ": " << trust.refusal;
            EXPECT_EQ(trust.descriptionKey, "") << c.name;
            // Every refusal also leaves the TLS root empty, so nothing named by a refused trust
            // file is used.
            EXPECT_EQ(trust.tlsCaFile, "") << c.name << ": a refused TLS root is not used";
        }
        // descriptionKeyNamed reports only whether the JSON names a description key, whether or
        // not that key was accepted.
        EXPECT_EQ(trust.descriptionKeyNamed, std::string(c.member) == "descriptionKey") << c.name;
    }
}

}  // namespace
