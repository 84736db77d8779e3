#include "PackageDigests.h"

#include <openssl/crypto.h>

#include <utility>

PackageDigests::PackageDigests(uint64_t totalSize, bool withSha256, bool withImage)
    : m_totalSize(totalSize), m_whole(withSha256) {
    if (withImage) m_image.emplace(totalSize);
}

PackageDigests::~PackageDigests() { Wait(); }

std::string PackageDigests::Wait() {
    if (m_wholeTask.valid()) m_wholeTask.get();
    if (m_imageTask.valid()) m_imageTask.get();
    return std::move(m_inHand);
}

std::string PackageDigests::Feed(std::string bytes) {
    std::string storage = Wait();
    m_inHand = std::move(bytes);
    // The digests and the bytes in hand are only touched by the tasks, which the next Feed or Finish
    // waits for. A thread per task: its OpenSSL state goes with it.
    m_wholeTask = std::async(std::launch::async, [this] {
        m_whole.Update(m_inHand.data(), m_inHand.size());
        OPENSSL_thread_stop();
    });
    if (m_image) {
        m_imageTask = std::async(std::launch::async, [this] {
            m_image->Update(reinterpret_cast<const unsigned char*>(m_inHand.data()), m_inHand.size());
            OPENSSL_thread_stop();
        });
    }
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
