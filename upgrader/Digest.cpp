#include "Digest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "DigestPair.h"

namespace nsUtility {
namespace {

constexpr size_t kFileBlock = 4096;
constexpr size_t kBlocksPerRead = 64;
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool IsHexText(const std::string& text, size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

}  // namespace

// The pair of digests a stream feeds.
class DigestStream::Contexts : public DigestPair {
public:
    using DigestPair::DigestPair;
};

DigestStream::DigestStream(bool withSha256)
    : m_withSha256(withSha256), m_contexts(std::make_unique<Contexts>(withSha256)) {}
DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(const void* data, size_t size) { m_contexts->Update(data, size); }

Digests DigestStream::Finish() {
    const Digests digests = m_contexts->Finish();
    m_contexts = std::make_unique<Contexts>(m_withSha256);
    return digests;
}

Digests BufferDigests(const void* data, size_t size, bool withSha256) {
    DigestPair digests(withSha256);
    digests.Update(data, size);
    return digests.Finish();
}

Digests FileDigests(const std::string& path, bool withSha256) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return {};
    }
    DigestStream digests(withSha256);
    // The file is read front to back in whole multiples of the 4096-byte block; larger reads save most of
    // the system calls, and stdio's own buffer would only copy the bytes once more.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::vector<unsigned char> chunk(kFileBlock * kBlocksPerRead);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        digests.Update(chunk.data(), got);
        if (got < chunk.size()) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        return {};
    }
    return digests.Finish();
}

std::string BufferMd5(const void* data, size_t size) { return BufferDigests(data, size, false).md5; }

std::string FileMd5(const std::string& path) { return FileDigests(path, false).md5; }

bool IsMd5Text(const std::string& text) { return IsHexText(text, 32); }

bool IsSha256Text(const std::string& text) { return IsHexText(text, 64); }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool DigestsMatch(const Digests& actual, const std::string& md5, const std::string& sha256) {
    return !actual.md5.empty() && EqualsIgnoringCase(actual.md5, md5) &&
           (sha256.empty() || (!actual.sha256.empty() && EqualsIgnoringCase(actual.sha256, sha256)));
}

}  // namespace nsUtility
