#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"
#include "DigestPair.h"
#include "ImageDigest.h"

// The digests of a whole package taken section by section as the download accepts them, in file order:
// its MD5, its SHA-256 when one is described, and, for an installer, the signature's image digest. Each
// section is digested while the next one arrives, the whole-file digests and the image digest on a thread
// each, so that neither chain is slower than the download; at most one section waits to be digested, so
// a section's bytes are held no longer than that. Owned by the download; Feed and Finish are
// called by one thread at a time. The destructor waits for the section in hand.
class PackageDigests {
public:
    struct Result {
        nsUtility::Digests whole;
        std::optional<std::vector<unsigned char>> imageSha256;  // nullopt: the file is no PE image
    };

    PackageDigests(uint64_t totalSize, bool withSha256, bool withImage);
    ~PackageDigests();
    PackageDigests(const PackageDigests&) = delete;
    PackageDigests& operator=(const PackageDigests&) = delete;

    // Hands over the package's next bytes. Blocks until the bytes handed over before are digested, and
    // answers their storage, emptied, for the next section to fill.
    std::string Feed(std::string bytes);
    // The same for bytes that stay the caller's (a kept section read again at a restart); blocks until
    // they are digested.
    void FeedCopy(const std::string& bytes);
    // Waits for every section; the digests once exactly the package's size was fed, nullopt otherwise.
    // The object is spent afterwards.
    std::optional<Result> Finish();

private:
    std::string Wait();

    uint64_t m_totalSize;
    nsUtility::DigestPair m_whole;
    std::optional<nsUtility::ImageDigest> m_image;
    std::string m_inHand;           // the section being digested, read by both tasks
    std::future<void> m_wholeTask;  // feeds m_whole with m_inHand
    std::future<void> m_imageTask;  // feeds m_image with m_inHand
};
