/*
 * Checks the MD5 helpers: BufferMd5 must match the reference digests, FileMd5 must give the same
 * text as BufferMd5 for each input once it is written to disk, an unreadable path must give empty
 * text, and IsMd5Text must accept only 32 hex digits.
 */
#include "Md5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "os/tests/support/TempFolder.h"

namespace {

// A null digest has no reference value, so that row checks only that the file and buffer digests
// agree.
struct Vector {
    std::string input;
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
        const std::string buffer = nsUtility::BufferMd5(v.input.data(), v.input.size());
        if (v.digest != nullptr) {
            EXPECT_EQ(buffer, v.digest) << v.input;
        }
        const std::string path = folder / "input";
        // The unnamed stream is destroyed at the end of this statement, so its bytes are flushed
        // and the file is closed before FileMd5 reads it; trunc keeps a shorter input from keeping
        // a longer one's tail.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.input;
        EXPECT_EQ(nsUtility::FileMd5(path), buffer) << v.input.size() << " bytes";
    }
}

TEST(Md5, UnreadableFileGivesEmptyText) {
    TempFolder folder;
    EXPECT_EQ(nsUtility::FileMd5(folder / "missing"), "");
    EXPECT_EQ(nsUtility::FileMd5(folder.Path()), "");  // a folder opens but cannot be read
}

// Either case counts as a hex digit; 31 characters, a non-hex letter or a leading space are
// refused.
TEST(Md5, RecognisesDigestText) {
    EXPECT_TRUE(nsUtility::IsMd5Text("0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(nsUtility::IsMd5Text("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(nsUtility::IsMd5Text("0123456789abcdef0123456789abcdeg"));
    EXPECT_FALSE(nsUtility::IsMd5Text(" 123456789abcdef0123456789abcdef"));
}

}  // namespace
