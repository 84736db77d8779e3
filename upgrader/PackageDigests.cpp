#include "PackageDigests.h"

#include <openssl/crypto.h>

#include <utility>

PackageDigests::PackageDigests(uint64_t totalSize, bool withSha256, bool withImage)
    : m_totalSize(totalSize), m_whole(withSha256) {
    if (withImage) m_image.emplace(totalSize);
}

PackageDigests::~PackageDigests() { Wait(); }

std::string PackageDigests::Wait() { return m_inHand.valid() ? m_inHand.get() : std::string(); }

std::string PackageDigests::Feed(std::string bytes) {
    std::string storage = Wait();
    // The digests are only touched by the task in hand, which the next Feed or Finish waits for.
    m_inHand = std::async(std::launch::async, [this, bytes = std::move(bytes)]() mutable {
        m_whole.Update(bytes.data(), bytes.size());
        if (m_image) m_image->Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // A thread per section: its OpenSSL state goes with it.
        OPENSSL_thread_stop();
        bytes.clear();
        return std::move(bytes);
    });
    storage.clear();
    return storage;
}

void PackageDigests::FeedCopy(const std::string& bytes) {
    Wait();
    m_whole.Update(bytes.data(), bytes.size());
    if (m_image) m_image->Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<PackageDigests::Result> PackageDigests::Finish() {
    Wait();
    if (m_whole.Bytes() != m_totalSize) return std::nullopt;
    Result result{m_whole.Finish(), m_image ? m_image->Finish() : std::nullopt};
    if (result.whole.md5.empty()) return std::nullopt;
    return result;
}
