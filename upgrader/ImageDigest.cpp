/*
 * Streams a PE file's bytes into a SHA-256 image digest. Until the headers parse, Update appends
 * bytes to a prefix capped at kMaxHeaderBytes and retries PeImage::ReadHeaders on each call. Once
 * they parse, the holes are fixed, the held prefix is digested and freed, and later calls go
 * straight to Digest, which leaves out the hole ranges. Any failure sets m_failed and frees the
 * prefix; after that Update does nothing and Finish answers nullopt.
 */
#include "ImageDigest.h"

#include <algorithm>
#include <span>

namespace nsUtility {

ImageDigest::ImageDigest(uint64_t fileSize) : m_fileSize(fileSize), m_sha256(EVP_MD_CTX_new()) {
    if (!m_sha256 || EVP_DigestInit_ex(m_sha256.get(), EVP_sha256(), nullptr) != 1) Fail();
}

ImageDigest::~ImageDigest() = default;

void ImageDigest::Fail() {
    m_failed = true;
    std::string().swap(m_prefix);
}

void ImageDigest::Update(const unsigned char* data, size_t size) {
    if (m_failed) return;
    // This is written as a subtraction so that no sum can overflow, and m_fed never passes
    // m_fileSize, so the difference cannot wrap. Feeding more bytes than the file's size fails the
    // digest.
    if (size > m_fileSize - m_fed) {
        Fail();
        return;
    }
    const uint64_t at = m_fed;
    m_fed += size;
    if (m_holes) {
        Digest(at, data, size);
        return;
    }
    // The prefix holds at most kMaxHeaderBytes. Bytes beyond the cap are not held, but they are
    // still counted in m_fed.
    m_prefix.append(reinterpret_cast<const char*>(data), std::min(size, kMaxHeaderBytes - m_prefix.size()));
    PeImage image;
    const auto prefix = std::span(reinterpret_cast<const unsigned char*>(m_prefix.data()), m_prefix.size());
    switch (PeImage::ReadHeaders(prefix, m_fileSize, image)) {
        case PeImage::HeaderRead::kRead:
            break;
        case PeImage::HeaderRead::kNeedMore:
            if (m_prefix.size() == kMaxHeaderBytes) Fail();
            return;
        case PeImage::HeaderRead::kMalformed:
            Fail();
            return;
    }
    m_holes = image.DigestHoles();
    // The held prefix first, then what this call brought beyond it.
    const size_t held = m_prefix.size();
    Digest(0, prefix.data(), held);
    std::string().swap(m_prefix);
    // Example: with at = 100, m_fed = 150 and 120 bytes held, bytes 120 to 149 are taken from data
    // + 20.
    if (held < m_fed) Digest(held, data + (held - at), static_cast<size_t>(m_fed - held));
}

void ImageDigest::Digest(uint64_t at, const unsigned char* data, size_t size) {
    const uint64_t end = at + size;
    uint64_t position = at;
    auto take = [&](uint64_t upTo) {
        if (upTo > position && !m_failed) {
            if (EVP_DigestUpdate(m_sha256.get(), data + (position - at), upTo - position) != 1) Fail();
            position = upTo;
        }
    };
    // For each hole, the bytes before it are digested and position is then moved past its end,
    // both clipped to [at, end). Because position only moves forward, a hole that was already
    // passed takes nothing.
    for (const PeImage::Range& hole : *m_holes) {
        take(std::min(hole.offset, end));
        position = std::max(position, std::min(hole.offset + hole.size, end));
    }
    take(end);
}

std::optional<std::vector<unsigned char>> ImageDigest::Finish() {
    if (m_failed || !m_holes || m_fed != m_fileSize) return std::nullopt;
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // This is marked failed before finalising, so a second Finish or a later Update answers
    // nothing instead of touching the finished context.
    m_failed = true;
    if (EVP_DigestFinal_ex(m_sha256.get(), digest.data(), &length) != 1) return std::nullopt;
    digest.resize(length);
    return digest;
}

}  // namespace nsUtility
