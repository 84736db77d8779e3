/*
 * Receive feeds pieces into running digests only while they arrive contiguously from offset 0. Of
 * hands those back when they cover the buffer exactly with the requested kind, and otherwise
 * digests the buffer whole.
 */
#include "SectionDigests.h"

void SectionDigests::Receive(int64_t offset, const char* bytes, size_t size) {
    if (offset == 0) m_fed.emplace(m_withSha256);
    if (!m_fed || static_cast<uint64_t>(offset) != m_fed->Bytes()) {
        m_fed.reset();
        return;
    }
    m_fed->Update(bytes, size);
}

nsUtility::Digests SectionDigests::Of(const std::string& buffer, bool withSha256) {
    std::optional<nsUtility::DigestPair> fed = std::move(m_fed);
    m_fed.reset();
    if (fed && fed->WithSha256() == withSha256 && fed->Bytes() == buffer.size()) return fed->Finish();
    return nsUtility::BufferDigests(buffer.data(), buffer.size(), withSha256);
}
