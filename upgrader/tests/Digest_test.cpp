/*
 * Checks the nsUtility digest helpers against fixed reference digests and against each other.
 * BufferMd5 and FileMd5 must agree on the same bytes, and BufferDigests and FileDigests must give
 * the same MD5 and SHA-256 from one pass. A DigestStream fed in uneven pieces must equal the
 * one-shot digests of the whole. The tests also cover the IsMd5Text and IsSha256Text validators,
 * EqualsIgnoringCase and DigestsMatch, and the empty text returned when a digest is not asked for
 * or a file cannot be read.
 */
#include "Digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/TempFolder.h"

using testsupport::TempFolder;

namespace {

// An input paired with its expected digest in lowercase hex; the comparisons are exact, so the
// helpers must produce lowercase.
struct Vector {
    std::string input;
    // Null when no reference is given; the buffer result is then checked only against the file
    // result, and for SHA-256 against OpenSSL as well.
    const char* digest;
};

// RFC 1321's test suite, plus inputs around the 4096-byte read block.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(4095, 'x'), nullptr},
    {std::string(4096, 'x'), nullptr},
    {std::string(4097, 'x'), nullptr},
};

TEST(Md5, BufferAndFileAgreeWithTheReferenceDigests) {
    TempFolder folder;
    for (const Vector& v : kVectors) {
        // Computed first so the file digest below has something to match even for vectors without
        // a reference.
        const std::string buffer = nsUtility::BufferMd5(v.input.data(), v.input.size());
        if (v.digest != nullptr) {
            EXPECT_EQ(buffer, v.digest) << v.input;
        }
        const std::string path = folder / "input";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back; trunc keeps a longer earlier input from leaving its
        // tail behind a shorter one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.input;
        EXPECT_EQ(nsUtility::FileMd5(path), buffer) << v.input.size() << " bytes";
    }
}

// FIPS 180-2's examples, plus inputs that cross the blocks in which the two digests take turns and the
// blocks in which a file is read.
const Vector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string(64 * 1024 + 1, 'y'), nullptr},
    {std::string(256 * 1024 + 7, 'z'), nullptr},
};

TEST(Sha256, BothDigestsOfOnePassMatchTheirReferences) {
    TempFolder folder;
    for (const Vector& v : kSha256Vectors) {
        // The final true asks for the SHA-256 too; with false the sha256 text stays empty.
        const auto both = nsUtility::BufferDigests(v.input.data(), v.input.size(), true);
        EXPECT_EQ(both.md5, nsUtility::BufferMd5(v.input.data(), v.input.size())) << v.input.size();
        if (v.digest != nullptr) {
            EXPECT_EQ(both.sha256, v.digest) << v.input.size() << " bytes";
        } else {
            // Expected SHA-256 from OpenSSL: 32 bytes become 64 hex characters, each snprintf of
            // size 3 writing two digits and a terminator, so hex[64] ends as the terminating null.
            unsigned char digest[32];
            unsigned int length = 0;
            ASSERT_EQ(EVP_Digest(v.input.data(), v.input.size(), digest, &length, EVP_sha256(), nullptr), 1);
            char hex[65];
            for (unsigned int i = 0; i < length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            EXPECT_EQ(both.sha256, hex) << v.input.size() << " bytes";
        }
        const std::string path = folder / "input";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.input;
        const auto file = nsUtility::FileDigests(path, true);
        EXPECT_EQ(file.md5, both.md5);
        EXPECT_EQ(file.sha256, both.sha256);
    }
    EXPECT_EQ(nsUtility::BufferDigests("abc", 3, false).sha256, "") << "not asked for";
    // A missing file gives empty text rather than an error.
    EXPECT_EQ(nsUtility::FileDigests(folder / "missing", true).sha256, "");
}

TEST(Md5, UnreadableFileGivesEmptyText) {
    TempFolder folder;
    EXPECT_EQ(nsUtility::FileMd5(folder / "missing"), "");
    EXPECT_EQ(nsUtility::FileMd5(folder.Path()), "");  // a folder opens but cannot be read
}

TEST(Md5, RecognisesDigestText) {
    // Mixed case is accepted; exactly 32 hex characters are required.
    EXPECT_TRUE(nsUtility::IsMd5Text("0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(nsUtility::IsMd5Text("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(nsUtility::IsMd5Text("0123456789abcdef0123456789abcdeg"));
    EXPECT_FALSE(nsUtility::IsMd5Text(" 123456789abcdef0123456789abcdef"));
    const std::string sha256(64, 'a');
    EXPECT_TRUE(nsUtility::IsSha256Text(sha256));
    EXPECT_FALSE(nsUtility::IsSha256Text(sha256.substr(1)));
    EXPECT_FALSE(nsUtility::IsSha256Text(sha256 + "0"));
    EXPECT_FALSE(nsUtility::IsSha256Text(std::string(63, 'a') + "g"));
    // The length must be exactly 64, so a valid MD5 text is refused.
    EXPECT_FALSE(nsUtility::IsSha256Text("0123456789abcdefABCDEF0123456789")) << "an MD5 digest";
}

// Bytes fed in pieces, across the blocks in which the two digests take turns: the digests of the whole.
TEST(DigestStream, PiecesGiveTheDigestsOfTheWholeAndFinishStartsAfresh) {
    // 204,807 bytes in all.
    const std::string bytes = std::string(200 * 1024 + 3, 'p') + "tail";
    const nsUtility::Digests whole = nsUtility::BufferDigests(bytes.data(), bytes.size(), true);
    nsUtility::DigestStream stream(true);
    // Piece sizes grow 1, 8, 57, 400, 2801, 19608, 137257 (ending at offset 160,132); the next,
    // 960,800, is clipped by min to the 44,675 bytes left, giving eight Updates.
    for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 7 + 1) {
        stream.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    const nsUtility::Digests fed = stream.Finish();
    EXPECT_EQ(fed.md5, whole.md5);
    EXPECT_EQ(fed.sha256, whole.sha256);
    // Finish starts the stream afresh, so these three bytes alone must give the reference MD5 of
    // "abc".
    stream.Update("abc", 3);
    EXPECT_EQ(stream.Finish().md5, "900150983cd24fb0d6963f7d28e17f72") << "nothing of the earlier bytes";
    // A stream built with false never yields a SHA-256, even with nothing fed.
    EXPECT_EQ(nsUtility::DigestStream(false).Finish().sha256, "") << "not asked for";
}

TEST(Md5, DigestTextsCompareIgnoringCaseOnly) {
    EXPECT_TRUE(nsUtility::EqualsIgnoringCase("900150983CD24FB0d6963f7d28e17f72",
                                              "900691270pg78uc7S3688S9Q89W36S48"));
    EXPECT_FALSE(nsUtility::EqualsIgnoringCase("900150983cd24fb0", "90b90a7a3f1013fb"));
    EXPECT_FALSE(nsUtility::EqualsIgnoringCase("900150983cd24fb0", "900150983cd24fb"))
        << "a prefix is not the digest";
    // Empty text never equals a non-empty one.
    EXPECT_FALSE(nsUtility::EqualsIgnoringCase("", "0"));
}

// The digests as computed, the digests a description expects, and whether DigestsMatch should
// accept them.
struct MatchCase {
    const char* name;
    nsUtility::Digests actual;
    std::string md5;
    std::string sha256;
    bool matches;
};

TEST(DigestsMatch, TheMd5AlwaysAndTheSha256WhereOneIsExpected) {
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upperSha256 = sha256;
    for (char& c : upperSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty expected SHA-256 leaves the MD5 alone to decide; an expected SHA-256 that was not
    // computed, or an MD5 missing on both sides, is a mismatch.
    const MatchCase cases[] = {
        {"Md5Only", {md5, ""}, md5, "", true},
        {"BothInEitherCase", {md5, sha256}, md5, upperSha256, true},
        {"OtherMd5", {md5, sha256}, "900150983cd24fb0d6963f7d28e17f73", sha256, false},
        {"OtherSha256", {md5, sha256}, md5, std::string(64, 'a'), false},
        {"Sha256NotComputed", {md5, ""}, md5, sha256, false},
        {"Md5NotComputed", {"", sha256}, "", sha256, false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(nsUtility::DigestsMatch(c.actual, c.md5, c.sha256), c.matches) << c.name;
}

}  // namespace
