#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Digest.h"
#include "DigestPair.h"

// The MD5 (and SHA-256) of one section, fed from the receive callback while the bytes are in the cache;
// each attempt at the section starts it afresh (a piece at offset 0). Used by the thread that receives
// the section and then checks it.
class SectionDigests {
public:
    explicit SectionDigests(bool withSha256) : m_withSha256(withSha256) {}

    // A piece of the section at `offset` in it; a piece that does not continue the ones before leaves the
    // digests to be taken from the whole section.
    void Receive(int64_t offset, const char* bytes, size_t size);
    // The digests of the section, which `buffer` holds whole (SHA-256 too when asked for): the fed ones
    // when they are those and cover exactly its bytes, else taken from it now. Starts the next attempt
    // afresh.
    nsUtility::Digests Of(const std::string& buffer, bool withSha256);

private:
    bool m_withSha256;
    std::optional<nsUtility::DigestPair> m_fed;
};
