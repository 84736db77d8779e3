#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace nsUtility {

// Reads and checks the Authenticode signature of a Windows program: the PKCS #7 signed data in the
// file's certificate table, its first signer (and the countersigner of a time stamp), and whether the
// signature can be trusted: the certificate table must sit after everything the loader maps and hide no
// byte, the image digest it signs (SHA-256 or stronger) must equal the digest recomputed from the file,
// the signature must verify, and the signer's chain must lead to a trusted root (the system's store, or
// the roots in the configured CA file when one is set) with code signing allowed. The chain must be
// valid now, or at the time of a time stamp (an RFC 3161 token or a PKCS #9 countersignature) that
// itself verifies against the same roots. Revocation is not checked. The names read by the last check
// and the reason its trust check failed stay readable until the next one. One thread at a time.
class CCodeSignInfo {
public:
    enum Result { kValid = 0, kSignerUnreadable = 1, kPublisherNotAccepted = 2, kNotTrusted = 3 };

    // `caFile`: PEM roots to trust instead of the system's store; empty uses the system's store.
    explicit CCodeSignInfo(std::string caFile = {},
                           std::chrono::milliseconds retryPause = std::chrono::milliseconds(100));
    virtual ~CCodeSignInfo();

    // Checks that `path` is signed by one of the publishers in `accepted` ("ALL_PUBLISHER" for any, or
    // names separated by ';' matched exactly against the signer's simple display name; an empty name ends
    // the list) and that the signature is trusted. Reading the signer and the trust check are each tried
    // up to `attempts` times with a pause between tries. Blocks for the pauses.
    int CheckPublisher(const std::string& path, const std::string& accepted, int attempts);
    // The same check on the file's bytes (a mapping of it), which must outlive the call only.
    // `imageSha256`, when given, is the file's SHA-256 image digest taken as its bytes arrived
    // (ImageDigest): a signature over a SHA-256 image digest is compared with it instead of hashing the
    // bytes again.
    int CheckPublisher(std::span<const unsigned char> file, const std::string& accepted, int attempts,
                       const std::vector<unsigned char>* imageSha256 = nullptr);

    const std::string& SubjectName() const { return m_subjectName; }
    const std::string& IssuerName() const { return m_issuerName; }
    const std::string& TimestampSubjectName() const { return m_timestampSubjectName; }
    // Why the last check ended with result 3 (which rule failed); empty after any other result.
    const std::string& TrustRefusal() const { return m_trustRefusal; }

    // True when `subject` is named by the accepted-publisher text.
    static bool IsPublisherAccepted(const std::string& accepted, const std::string& subject);

private:
    bool ReadSigner(std::span<const unsigned char> file);
    // Empty when the signature of `file` can be trusted, otherwise the reason it cannot.
    std::string TrustFault(std::span<const unsigned char> file,
                           const std::vector<unsigned char>* imageSha256) const;

    std::string m_caFile;
    std::chrono::milliseconds m_retryPause;
    std::string m_subjectName;
    std::string m_issuerName;
    std::string m_timestampSubjectName;
    std::string m_trustRefusal;
};

}  // namespace nsUtility
