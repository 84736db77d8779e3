#include "ImageDigest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CCodeSignInfo.h"
#include "PeImage.h"
#include "support/Forgeries.h"
#include "support/Installers.h"

namespace {

using nsUtility::CCodeSignInfo;
using nsUtility::ImageDigest;
using nsUtility::PeImage;
using Digest = std::vector<unsigned char>;

constexpr char kPublisher[] = "Kestrel Test Publisher";

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const unsigned char> Span(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

// The image digest as the signature check takes it from the whole file.
std::optional<Digest> FromTheWholeFile(const std::string& file) {
    const auto image = PeImage::Open(Span(file));
    if (!image) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    image->ForEachDigestedChunk(
        [&](const unsigned char* data, size_t size) { EVP_DigestUpdate(ctx, data, size); });
    Digest digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    digest.resize(length);
    return digest;
}

std::optional<Digest> Streamed(const std::string& file, size_t piece) {
    ImageDigest digest(file.size());
    for (size_t at = 0; at < file.size(); at += piece) {
        digest.Update(Span(file).data() + at, std::min(piece, file.size() - at));
    }
    return digest.Finish();
}

struct Layout {
    const char* name;
    std::function<std::string()> bytes;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

std::function<std::string()> Installer(const char* name) {
    return [name] { return ReadBytes(installers::Path(name)); };
}

std::function<std::string()> Forged(std::string (*forge)(const std::string&)) {
    return [forge] { return forge(ReadBytes(installers::Path("signed.exe"))); };
}

const Layout kInstallers[] = {
    {"Signed", Installer("signed.exe")},
    {"OtherPublisher", Installer("other-publisher.exe")},
    {"Tampered", Installer("tampered.exe")},
    {"Unsigned", Installer("unsigned.exe")},
    {"NoVersion", Installer("noversion.exe")},
    {"Sha1", Installer("sha1.exe")},
    {"ExpiredTimestamped", Installer("expired-timestamped.exe")},
};

// Every layout the certificate-table checks refuse, each keeping the signature of signed.exe.
const Layout kForgeries[] = {
    {"MovedOverTheSections", Forged(forgeries::MoveTableOverSections)},
    {"EnlargedOverAppendedBytes",
     Forged([](const std::string& pe) { return forgeries::EnlargeTableOverAppendedBytes(pe, false); })},
    {"EntryEnlargedOverAppendedBytes",
     Forged([](const std::string& pe) { return forgeries::EnlargeTableOverAppendedBytes(pe, true); })},
    {"SecondEntryHidingBytes", Forged(forgeries::AddSecondEntry)},
    {"EightBytesOfZeroPadding", Forged(forgeries::PadEntryByEight)},
    {"NotAtTheEnd", Forged(forgeries::AppendAfterTable)},
    {"NotAligned", Forged(forgeries::MisalignTable)},
};

class StreamedImageDigest : public testing::TestWithParam<Layout> {};

// Fed in pieces of any size (one byte, pieces that split the holes, the download's sections, the whole
// file at once), the digest is the one the check takes from the file.
TEST_P(StreamedImageDigest, EqualsTheDigestOfTheWholeFile) {
    const std::string file = GetParam().bytes();
    const auto expected = FromTheWholeFile(file);
    ASSERT_TRUE(expected);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, file.size()}) {
        EXPECT_EQ(Streamed(file, piece), expected) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Installers, StreamedImageDigest, testing::ValuesIn(kInstallers),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Forgeries, StreamedImageDigest, testing::ValuesIn(kForgeries),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

class ForgeryWithStreamedDigest : public testing::TestWithParam<Layout> {};

// The streamed digest matches what was signed for most forgeries: the table's place must still refuse them.
TEST_P(ForgeryWithStreamedDigest, IsStillNotTrusted) {
    const std::string forged = GetParam().bytes();
    const auto streamed = Streamed(forged, 4096);
    ASSERT_TRUE(streamed);
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    EXPECT_EQ(info.CheckPublisher(Span(forged), kPublisher, 1, &*streamed), CCodeSignInfo::kNotTrusted);
    EXPECT_FALSE(info.TrustRefusal().empty());
}

INSTANTIATE_TEST_SUITE_P(Forgeries, ForgeryWithStreamedDigest, testing::ValuesIn(kForgeries),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The check compares the streamed digest and not the bytes: the signed file passes with its own digest and
// fails with the digest of bytes that differ from it by one.
TEST(ImageDigest, TheSignatureCheckTrustsOnlyAStreamedDigestOfTheSignedBytes) {
    const std::string file = ReadBytes(installers::Path("signed.exe"));
    CCodeSignInfo info(installers::TrustedCa(), std::chrono::milliseconds(1));
    const auto streamed = Streamed(file, 4096);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(info.CheckPublisher(Span(file), kPublisher, 1, &*streamed), CCodeSignInfo::kValid);

    std::string changed = file;
    changed[changed.size() / 3] ^= 0x01;
    const auto other = Streamed(changed, 4096);
    ASSERT_TRUE(other);
    EXPECT_EQ(info.CheckPublisher(Span(file), kPublisher, 1, &*other), CCodeSignInfo::kNotTrusted);
    EXPECT_THAT(info.TrustRefusal(), testing::HasSubstr("image digest does not match"));
}

// Without a whole, well-formed file there is no streamed digest, and the check falls back to the file.
TEST(ImageDigest, GivesNoDigestForTooFewOrTooManyBytesOrAFileThatIsNoImage) {
    const std::string file = ReadBytes(installers::Path("signed.exe"));
    ImageDigest shortOfOne(file.size());
    shortOfOne.Update(Span(file).data(), file.size() - 1);
    EXPECT_FALSE(shortOfOne.Finish());

    ImageDigest oneTooMany(file.size() - 1);
    oneTooMany.Update(Span(file).data(), file.size());
    EXPECT_FALSE(oneTooMany.Finish());

    const std::string text(64 * 1024, 'x');
    EXPECT_FALSE(Streamed(text, 4096));
    // Headers that would need more than the bound held for them.
    std::string farHeaders = file;
    forgeries::SetU32(farHeaders, 0x3c, static_cast<uint32_t>(ImageDigest::kMaxHeaderBytes + 8));
    farHeaders.resize(ImageDigest::kMaxHeaderBytes * 2, '\0');
    EXPECT_FALSE(Streamed(farHeaders, 64 * 1024));
}

}  // namespace
