/*
 * Tests the publisher and trust check of CCodeSignInfo against prepared installer samples. Each
 * test calls CheckPublisher with a file path, an accepted-publisher text and a third integer, then
 * compares the result code and, after the call, the names and refusal text the object keeps. Trust
 * comes from the CA file given to the constructor, or from the system store when that argument is
 * empty. Forged and countersigned variants are written to temporary folders from the signed
 * sample: the forgeries helpers locate and rewrite its certificate table, and OpenSSL adds a
 * countersignature, so only the property under test differs from a file that passes.
 */
#include "CCodeSignInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "PeImage.h"
#include "support/Forgeries.h"
#include "support/Installers.h"
#include "testing/TempFolder.h"

using testsupport::TempFolder;

using nsUtility::CCodeSignInfo;

namespace {

// Signer name of the signed sample; an accepted-publisher text must contain it exactly, letter
// case included, to accept that file.
constexpr char kPublisher[] = "Kestrel Test Publisher";

// One row of the sample table: file name, accepted-publisher text and the CheckPublisher result
// expected.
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

// A ';'-separated list accepts a signer named exactly in it, and "ALL_PUBLISHER" accepts any
// signer. A doubled ';' makes a later name fail, and a lowercase copy never matches. A failed
// trust check (untrusted root, tampered bytes) gives kNotTrusted whatever the list says. A file
// with no readable signature gives kSignerUnreadable, and so do a PEM file and a path that does
// not exist.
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

// A valid check leaves the signer and issuer display names on the object; this sample carries no
// time stamp, so TimestampSubjectName stays empty.
TEST(CodeSignInfo, ReadsTheSignerAndIssuerDisplayNames) {
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    ASSERT_EQ(info.CheckPublisher(installers::Path("signed.exe"), "ALL_PUBLISHER", 1), CCodeSignInfo::kValid);
    EXPECT_EQ(info.SubjectName(), kPublisher);
    EXPECT_EQ(info.IssuerName(), "Kestrel Test Root CA");
    EXPECT_EQ(info.TimestampSubjectName(), "");
}

// With an empty CA argument the test root is not among the trusted roots, so the file that passes
// above is refused as untrusted rather than unreadable.
TEST(CodeSignInfo, TheSystemStoreDoesNotTrustTheTestRoot) {
    CCodeSignInfo info({}, std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(installers::Path("signed.exe"), kPublisher, 3), CCodeSignInfo::kNotTrusted);
}

// The signature still parses after bytes are appended (the result is kNotTrusted, not
// kSignerUnreadable), but the certificate table no longer ends at the end of the file.
TEST(CodeSignInfo, BytesAppendedAfterTheSignatureBreakTrust) {
    TempFolder folder;
    const std::string copy = folder / "appended.exe";
    std::filesystem::copy_file(installers::Path("signed.exe"), copy);
    std::ofstream(copy, std::ios::binary | std::ios::app) << "payload";
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(copy, kPublisher, 1), CCodeSignInfo::kNotTrusted);
}

// Cutting 100 bytes leaves a table whose recorded length runs past the end of the file, and that
// is reported as an unreadable signer instead of a trust failure.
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
    // Searching from the signed-data identifier skips earlier copies of the same bytes, so the
    // byte changed is in the signature's own digest algorithm field.
    const size_t at = bytes.find(sha256, bytes.find(signedData));
    ASSERT_NE(at, std::string::npos);
    // Changing only the identifier's last byte keeps every length and the DER nesting intact, so
    // parsing still succeeds and only the algorithm lookup fails.
    bytes[at + sha256.size() - 1] = '\x7f';
    TempFolder folder;
    const std::string copy = folder / "unknown-digest.exe";
    std::ofstream(copy, std::ios::binary) << bytes;
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    // Under the leak checker a copy of the content kept by the failed verification fails this program.
    EXPECT_EQ(info.CheckPublisher(copy, kPublisher, 1), CCodeSignInfo::kNotTrusted);
}

// Reads a whole file as raw bytes; a path that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes the image digest of `path` covers.
std::string DigestedBytes(const std::string& path) {
    // If the image does not parse the result is empty, so two unparseable files would compare
    // equal; the only caller asserts on files that should parse.
    const std::string file = ReadBytes(path);
    const auto image =
        nsUtility::PeImage::Open(std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
    std::string bytes;
    if (image) {
        // Chunks are appended in the order the image yields them, giving the byte stream the image
        // digest is computed over.
        image->ForEachDigestedChunk([&](const unsigned char* data, size_t size) {
            bytes.append(reinterpret_cast<const char*>(data), size);
        });
    }
    return bytes;
}

// One certificate-table forgery: its display name, the function that rewrites the signed file, the
// text the refusal must contain, and whether the hashed bytes stay unchanged.
struct ForgeryCase {
    const char* name;
    std::function<std::string(const std::string&)> forge;
    const char* refusal;  // part of the reason the check gives
    bool digestKept;      // the forgery hashes exactly as the signed file does
};

// Lets gtest print a case by its name instead of dumping the std::function bytes.
void PrintTo(const ForgeryCase& c, std::ostream* out) { *out << c.name; }

class ForgedCertificateTable : public testing::TestWithParam<ForgeryCase> {};

// Each forgery keeps the signature, the chain and the publisher; the table's place or content alone
// must refuse it, so the check stops before the digest and names the rule.
TEST_P(ForgedCertificateTable, IsNotTrustedAndTheRuleIsNamed) {
    const ForgeryCase& c = GetParam();
    TempFolder folder;
    const std::string forged = folder / "forged.exe";
    std::ofstream(forged, std::ios::binary) << c.forge(ReadBytes(installers::Path("signed.exe")));
    // For forgeries that keep the hashed bytes, this proves the refusal cannot come from a digest
    // mismatch: the table layout rule alone must catch them.
    if (c.digestKept) {
        ASSERT_TRUE(DigestedBytes(forged) == DigestedBytes(installers::Path("signed.exe")));
    }
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(forged, kPublisher, 3), CCodeSignInfo::kNotTrusted);
    // The signer is read before the layout is refused, so the publisher name is still set on a
    // refused file.
    EXPECT_EQ(info.SubjectName(), kPublisher);
    EXPECT_THAT(info.TrustRefusal(), testing::HasSubstr(c.refusal));
}

// Each forgery breaks one layout rule: table starting inside section data, table not filled by
// exactly one entry, non-zero bytes after the PKCS #7 structure, bytes after the table, or an
// offset that is not a multiple of 8. Eight zero bytes after the structure count as more than
// padding, since reaching 8-byte alignment needs at most seven. The last two forgeries change
// hashed bytes, so their digestKept is false.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedCertificateTable,
    testing::Values(
        ForgeryCase{"MovedOverTheSections", forgeries::MoveTableOverSections,
                    "starts before the end of the section data", true},
        ForgeryCase{"EnlargedOverAppendedBytes",
                    [](const std::string& pe) { return forgeries::EnlargeTableOverAppendedBytes(pe, false); },
                    "not filled exactly by one certificate entry", true},
        ForgeryCase{"EntryEnlargedOverAppendedBytes",
                    [](const std::string& pe) { return forgeries::EnlargeTableOverAppendedBytes(pe, true); },
                    "bytes other than zero padding follow the PKCS #7 structure", true},
        ForgeryCase{"SecondEntryHidingBytes", forgeries::AddSecondEntry,
                    "not filled exactly by one certificate entry", true},
        ForgeryCase{"EightBytesOfZeroPadding", forgeries::PadEntryByEight,
                    "bytes other than zero padding follow the PKCS #7 structure", true},
        ForgeryCase{"NotAtTheEnd", forgeries::AppendAfterTable, "does not end at the end of the file", false},
        ForgeryCase{"NotAligned", forgeries::MisalignTable, "not 8-byte aligned", false}),
    [](const testing::TestParamInfo<ForgeryCase>& info) { return info.param.name; });

TEST(CodeSignInfo, TheSignedFileKeepsItsOneEntryAtTheEndOfTheFile) {
    const std::string pe = ReadBytes(installers::Path("signed.exe"));
    const forgeries::Layout layout = forgeries::Read(pe);
    // Widening to uint64_t keeps offset plus size from wrapping around in 32 bits before the
    // comparison with the file size.
    ASSERT_EQ(uint64_t{layout.tableOffset} + layout.tableSize, pe.size());
    // What the moved-table forgery relies on: the entry fits in front of the section bytes it displaces.
    EXPECT_LT(layout.tableSize, layout.tableOffset - layout.firstSectionData);
    // The entry's first 32-bit field is its length, and rounding it up to a multiple of 8 must
    // give the whole table size: a length of 1234 gives (1234 + 7) & ~7 = 1240.
    EXPECT_EQ((forgeries::U32(pe, layout.tableOffset) + 7) & ~7u, layout.tableSize);
}

struct TrustCase {
    const char* file;
    const char* ca;
    int expected;
    const char* refusal;
};

class SignatureTrust : public testing::TestWithParam<TrustCase> {};

// The CA is chosen per row, so one stamped file can be tried under the root its stamp chains to
// and under one it does not. MD5 and SHA-1 signatures are refused by name, and an expired signer
// is accepted only with a stamp from an authority under the same root that falls within the
// signer's validity. The row expecting kValid gives an empty refusal text, and HasSubstr("")
// matches any text, so that row checks only the result.
TEST_P(SignatureTrust, WeakDigestsAndExpiredSignersNeedTheirRule) {
    const TrustCase& c = GetParam();
    CCodeSignInfo info(installers::Path(c.ca), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(installers::Path(c.file), kPublisher, 3), c.expected);
    EXPECT_THAT(info.TrustRefusal(), testing::HasSubstr(c.refusal));
}

// The signer of the "expired" files was valid only in 2020; the time stamps are RFC 3161 tokens made
// by an authority under the same root (or under another one, for the rogue).
INSTANTIATE_TEST_SUITE_P(
    Installers, SignatureTrust,
    testing::Values(TrustCase{"md5.exe", "ca.pem", CCodeSignInfo::kNotTrusted, "not SHA-256 or stronger"},
                    TrustCase{"sha1.exe", "ca.pem", CCodeSignInfo::kNotTrusted, "not SHA-256 or stronger"},
                    TrustCase{"expired.exe", "past-ca.pem", CCodeSignInfo::kNotTrusted,
                              "does not verify now (no valid time stamp)"},
                    TrustCase{"expired-timestamped.exe", "past-ca.pem", CCodeSignInfo::kValid, ""},
                    TrustCase{"expired-late-timestamp.exe", "past-ca.pem", CCodeSignInfo::kNotTrusted,
                              "does not verify at the time of its time stamp"},
                    TrustCase{"expired-rogue-timestamp.exe", "past-ca.pem", CCodeSignInfo::kNotTrusted,
                              "does not verify now (no valid time stamp)"},
                    // The time stamp's authority is not under the test root: it proves nothing there.
                    TrustCase{"expired-timestamped.exe", "ca.pem", CCodeSignInfo::kNotTrusted,
                              "does not verify now"}));

// Deleter that calls the OpenSSL free function given as the template argument, so each unique_ptr
// releases its object with the matching function.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

// `signedFile` with a PKCS #9 countersignature made at `signingTime` by the time-stamping authority of
// past-ca.pem: the older form of an Authenticode time stamp, which osslsigncode only gets from a
// server. Nothing the signature or the image digest covers changes.
std::string Countersigned(const std::string& signedFile, time_t signingTime) {
    // A table entry has an 8-byte header before the PKCS #7 content, so parsing starts at
    // tableOffset + 8 and is given tableSize - 8 bytes.
    const forgeries::Layout layout = forgeries::Read(signedFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(signedFile.data()) + layout.tableOffset + 8;
    std::unique_ptr<PKCS7, OpenSslFree<PKCS7_free>> p7(d2i_PKCS7(nullptr, &cursor, layout.tableSize - 8));
    // The key and the certificate are read in turn through one BIO that moves forward through the
    // file, so the certificate is found only if it follows the key in that PEM file.
    std::unique_ptr<BIO, OpenSslFree<BIO_free>> pem(
        BIO_new_file(installers::Path("past-tsa.pem").c_str(), "r"));
    std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<X509, OpenSslFree<X509_free>> certificate(
        PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<PKCS7_SIGNER_INFO, OpenSslFree<PKCS7_SIGNER_INFO_free>> countersigner(
        PKCS7_SIGNER_INFO_new());
    // Any load failure returns an empty string, which the caller asserts against before writing
    // the file.
    if (!p7 || !key || !certificate || !countersigner) {
        return {};
    }
    // The countersignature is attached to the first signer of the signed data.
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The countersigner's digest attribute is the SHA-256 of the signer's encrypted digest, which
    // is the value a PKCS #9 countersignature covers.
    EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), digest,
               &digestLength, EVP_sha256(), nullptr);
    // The signing time is added with the add0 call, which takes ownership of the new ASN1_TIME;
    // the five steps must all return 1, or the result is empty.
    if (PKCS7_SIGNER_INFO_set(countersigner.get(), certificate.get(), key.get(), EVP_sha256()) != 1 ||
        PKCS7_add_attrib_content_type(countersigner.get(), OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
        PKCS7_add0_attrib_signing_time(countersigner.get(), ASN1_TIME_set(nullptr, signingTime)) != 1 ||
        PKCS7_add1_attrib_digest(countersigner.get(), digest, static_cast<int>(digestLength)) != 1 ||
        PKCS7_SIGNER_INFO_sign(countersigner.get()) != 1) {
        return {};
    }
    // The DER-encoded countersigner is wrapped as a SEQUENCE value and added as an unauthenticated
    // attribute, outside the signer's signed attributes, so the original signature still verifies.
    unsigned char* der = nullptr;
    const int derLength = i2d_PKCS7_SIGNER_INFO(countersigner.get(), &der);
    ASN1_STRING* sequence = ASN1_STRING_new();
    ASN1_STRING_set(sequence, der, derLength);
    OPENSSL_free(der);
    PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, sequence);  // takes `sequence`
    // Adding the time-stamping certificate to the signed data's certificate set lets the checker
    // build the stamp's chain up to past-ca.pem.
    PKCS7_add_certificate(p7.get(), certificate.get());
    unsigned char* table = nullptr;
    const int tableLength = i2d_PKCS7(p7.get(), &table);
    std::string content(reinterpret_cast<const char*>(table), static_cast<size_t>(tableLength));
    OPENSSL_free(table);
    // Zero-pads the content to a multiple of 8: 1021 bytes get 3 more, and 1024 bytes get none
    // because of the outer % 8.
    content.append((8 - content.size() % 8) % 8, '\0');
    std::string entry(8, '\0');
    // The entry length counts the 8-byte header plus the padded content.
    forgeries::SetU32(entry, 0, static_cast<uint32_t>(8 + content.size()));
    forgeries::SetU32(entry, 4, 0x00020200);
    // The file is cut where the old table began and the new entry is put in its place; WithTable
    // is given that same offset and the new table size.
    return forgeries::WithTable(signedFile.substr(0, layout.tableOffset) + entry + content,
                                layout.tableOffset, static_cast<uint32_t>(entry.size() + content.size()));
}

struct CountersignatureCase {
    const char* name;
    time_t signingTime;
    const char* ca;
    int expected;
};

class Countersignature : public testing::TestWithParam<CountersignatureCase> {};

// The June2020 stamp falls in the signer's 2020 validity and keeps it trusted; the January2022 one
// falls after it, so the signer stays untrusted, though the stamp's subject name is read in both
// cases.
TEST_P(Countersignature, KeepsAnExpiredSignerTrustedOnlyWhenItFallsInTheCertificatesLife) {
    const CountersignatureCase& c = GetParam();
    TempFolder folder;
    const std::string file = folder / "countersigned.exe";
    const std::string bytes = Countersigned(ReadBytes(installers::Path("expired.exe")), c.signingTime);
    ASSERT_FALSE(bytes.empty());
    std::ofstream(file, std::ios::binary) << bytes;
    CCodeSignInfo info(installers::Path(c.ca), std::chrono::milliseconds(1));
    // Streaming TrustRefusal prints the reason when the result differs from the one expected.
    EXPECT_EQ(info.CheckPublisher(file, kPublisher, 1), c.expected) << info.TrustRefusal();
    EXPECT_EQ(info.TimestampSubjectName(), "Kestrel Test Time Stamping");
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, Countersignature,
    testing::Values(CountersignatureCase{"June2020", 1590969600, "past-ca.pem", CCodeSignInfo::kValid},
                    CountersignatureCase{"January2022", 1640995200, "past-ca.pem",
                                         CCodeSignInfo::kNotTrusted}),
    [](const testing::TestParamInfo<CountersignatureCase>& info) { return info.param.name; });

struct AcceptCase {
    const char* accepted;
    const char* subject;
    bool expected;
};

// Names are matched whole and case-sensitively against ';'-separated entries. A trailing ';' does
// no harm, but an empty entry before a name ("A;;B", ";A") stops that name from matching. An empty
// text accepts nothing, and "ALL_PUBLISHER" accepts every signer only when it is the whole text.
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
