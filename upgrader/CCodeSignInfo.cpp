/*
 * Checks the Authenticode signature of a PE image with OpenSSL. CheckPublisher first reads the
 * first signer's names, matches the subject against an accepted list, and then asks TrustFault
 * whether the signature holds. TrustFault parses the PKCS #7 SignedData from the image's
 * certificate table, requires SHA-256 or stronger digests, recomputes the image digest, and runs
 * PKCS7_verify against the roots from the CA file or OpenSSL's default paths. It verifies at the
 * time of an RFC 3161 or countersignature time stamp when one checks out. Both stages are retried
 * with a pause, and the helpers wrap OpenSSL objects in unique_ptr deleters so early returns free
 * them.
 */
#include "CCodeSignInfo.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "PeImage.h"
#include "os/MappedFile.h"

namespace nsUtility {
namespace {

// The accepted-list value that skips the publisher comparison entirely.
constexpr char kAllPublishers[] = "ALL_PUBLISHER";
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kRfc3161TimestampOid[] = "1.3.6.1.4.1.311.3.3.1";

// Deleter that calls an OpenSSL free function fixed at compile time, so each unique_ptr alias
// below stores no function pointer.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSslFree<PKCS7_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, OpenSslFree<PKCS7_SIGNER_INFO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpenSslFree<X509_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using AsnObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;
using TsVerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, OpenSslFree<TS_VERIFY_CTX_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, OpenSslFree<TS_TST_INFO_free>>;
// Frees buffers that OpenSSL allocated for DER output, such as the attribute encoding in
// SignsAttributes.
struct OpenSslBytesFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
using OpenSslBytesPtr = std::unique_ptr<unsigned char, OpenSslBytesFree>;

// Returns null unless the certificate table holds DER that parses as signed PKCS #7 with inner
// content, so callers can read p7->d.sign->contents without further checks.
Pkcs7Ptr ReadSignedData(const PeImage& image) {
    const auto der = image.ReadSignature();
    if (!der) {
        return nullptr;
    }
    const unsigned char* cursor = der->data();
    // d2i advances `cursor`; the size is cast to long, which is the length type the parser takes.
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der->size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        return nullptr;
    }
    return p7;
}

Pkcs7Ptr ReadSignedData(std::span<const unsigned char> file) {
    const auto image = PeImage::Open(file);
    return image ? ReadSignedData(*image) : nullptr;
}

// The simple display name: the common name, else the organisation, else the organisational unit, else
// the first entry of the name.
std::string SimpleDisplayName(const X509_NAME* name) {
    // The first attribute present in this order wins even if its conversion fails; in that case an
    // empty string is returned and the next attribute is not tried.
    for (const int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) {
            const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, data);
            if (length < 0) {
                return {};
            }
            std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
            OPENSSL_free(utf8);
            return text;
        }
    }
    // Fallback for a name with none of those attributes; a name with no entries gives an empty
    // string.
    if (X509_NAME_entry_count(name) > 0) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
        if (length >= 0) {
            std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
            OPENSSL_free(utf8);
            return text;
        }
    }
    return {};
}

// Searches only the certificates embedded in the signature; a certificate not bundled there is not
// found.
X509* FindCertificate(PKCS7* p7, const PKCS7_ISSUER_AND_SERIAL* id) {
    STACK_OF(X509)* certs = p7->d.sign->cert;
    if (certs == nullptr || id == nullptr) {
        return nullptr;
    }
    return X509_find_by_issuer_and_serial(certs, id->issuer, id->serial);
}

// The bytes the signature covers: the SpcIndirectDataContent without its outer tag and length.
std::optional<std::vector<unsigned char>> SignedContent(PKCS7* p7) {
    PKCS7* contents = p7->d.sign->contents;
    // The content type must equal the indirect-data OID and hold a SEQUENCE; anything else is
    // refused as not code-signing content.
    const AsnObjectPtr spcOid(OBJ_txt2obj(kSpcIndirectDataOid, 1));
    if (!spcOid || OBJ_cmp(contents->type, spcOid.get()) != 0 || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const long total = ASN1_STRING_length(sequence);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const unsigned char* start = cursor;
    // Bit 0x80 of ASN1_get_object's return value is its error flag.
    if (ASN1_get_object(&cursor, &length, &tag, &xclass, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    // `header` is the size of the tag and length: for example, bytes 0x30 0x82 0x01 0x23 give a
    // header of 4 and a length of 291, and the 291 bytes after them are returned.
    const long header = cursor - start;
    // Refuses a length that claims more bytes than the sequence holds.
    if (length > total - header) {
        return std::nullopt;
    }
    return std::vector<unsigned char>(cursor, cursor + length);
}

// The image digest the signer signed: the DigestInfo that follows the SpcAttributeTypeAndOptionalValue.
X509SigPtr SignedImageDigest(const std::vector<unsigned char>& content) {
    // The content starts with one SEQUENCE element that is parsed only to be skipped by its
    // length; the DigestInfo follows it.
    const unsigned char* cursor = content.data();
    const long total = static_cast<long>(content.size());
    long length = 0;
    int tag = 0;
    int xclass = 0;
    if (ASN1_get_object(&cursor, &length, &tag, &xclass, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    cursor += length;
    // `rest` counts the bytes left after the skipped element; zero or less means nothing follows
    // or the element's length overran the content.
    const long rest = total - (cursor - content.data());
    if (rest <= 0) {
        return nullptr;
    }
    // Null when the remaining bytes do not parse as a DigestInfo.
    return X509SigPtr(d2i_X509_SIG(nullptr, &cursor, rest));
}

// MD5 and SHA-1 have known collisions: a digest made with them does not pin the bytes that were signed.
bool IsStrongDigest(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    switch (OBJ_obj2nid(oid)) {
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
        case NID_sha3_256:
        case NID_sha3_384:
        case NID_sha3_512:
            return true;
        default:
            return false;
    }
}

// Compares the image's digest with the signed one. A SHA-256 supplied by the caller is used only
// when the signed algorithm is SHA-256; otherwise the digest is recomputed over the chunks PeImage
// reports as covered.
bool ImageDigestMatches(const PeImage& image, const X509_SIG* signedDigest,
                        const std::vector<unsigned char>* imageSha256) {
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* expected = nullptr;
    X509_SIG_get0(signedDigest, &algorithm, &expected);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (imageSha256 != nullptr && OBJ_obj2nid(oid) == NID_sha256) {
        return static_cast<int>(imageSha256->size()) == ASN1_STRING_length(expected) &&
               CRYPTO_memcmp(imageSha256->data(), ASN1_STRING_get0_data(expected), imageSha256->size()) == 0;
    }
    const EVP_MD* md = EVP_get_digestbyobj(oid);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        return false;
    }
    bool updated = true;
    const bool read = image.ForEachDigestedChunk([&](const unsigned char* data, size_t size) {
        // Once an update fails, the flag stays false and later chunks skip the update by
        // short-circuit, though reading continues to the end.
        updated = updated && EVP_DigestUpdate(ctx.get(), data, size) == 1;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!read || !updated || EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) {
        return false;
    }
    // The lengths are checked before CRYPTO_memcmp, which compares in constant time over the given
    // length.
    return static_cast<int>(digestLength) == ASN1_STRING_length(expected) &&
           CRYPTO_memcmp(digest, ASN1_STRING_get0_data(expected), digestLength) == 0;
}

// An empty caFile selects OpenSSL's default certificate locations; otherwise only the roots in
// that file are loaded. Returns null when either load fails.
StorePtr TrustedRoots(const std::string& caFile) {
    StorePtr store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    const int loaded = caFile.empty() ? X509_STORE_set_default_paths(store.get())
                                      : X509_STORE_load_file(store.get(), caFile.c_str());
    if (loaded != 1) {
        return nullptr;
    }
    return store;
}

// A certificate without an extended key usage extension is allowed; one that has the extension
// must list code signing.
bool AllowsCodeSigning(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

// Seconds since the epoch, taken as the difference from an ASN1_TIME set to 0; for example, 2 days
// and 5 seconds give 2*86400+5 = 172805.
std::optional<time_t> SecondsSinceEpoch(const ASN1_TIME* time) {
    using AsnTimePtr = std::unique_ptr<ASN1_TIME, OpenSslFree<ASN1_TIME_free>>;
    const AsnTimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (time == nullptr || !epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) {
        return std::nullopt;
    }
    return static_cast<time_t>(days) * 86400 + seconds;
}

// Returns the first value of the first unsigned attribute with a matching OID; null when the OID
// text does not parse or no attribute has that OID.
const ASN1_TYPE* UnsignedAttribute(PKCS7_SIGNER_INFO* signer, const char* oid) {
    const AsnObjectPtr wanted(OBJ_txt2obj(oid, 1));
    STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_attributes(signer);
    for (int i = 0; wanted && i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), wanted.get()) == 0) {
            return X509_ATTRIBUTE_get0_type(attribute, 0);
        }
    }
    return nullptr;
}

// The time of an RFC 3161 time stamp over the signer's signature, once the token verifies against
// `caFile`'s roots with its chain valid at that time; nullopt without such a token.
std::optional<time_t> Rfc3161Time(PKCS7_SIGNER_INFO* signer, const std::string& caFile) {
    const ASN1_TYPE* attribute = UnsignedAttribute(signer, kRfc3161TimestampOid);
    if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    // The attribute's bytes are a whole time-stamp token, which is itself a PKCS #7 SignedData.
    const unsigned char* cursor = ASN1_STRING_get0_data(attribute->value.sequence);
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &cursor, ASN1_STRING_length(attribute->value.sequence)));
    const TstInfoPtr info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    // Each step passes null along, so the single check below covers a missing token, a missing
    // TSTInfo and an unreadable time.
    const auto stampedAt = info ? SecondsSinceEpoch(TS_TST_INFO_get_time(info.get())) : std::nullopt;
    StorePtr store = TrustedRoots(caFile);
    TsVerifyCtxPtr context(TS_VERIFY_CTX_new());
    if (!stampedAt || !store || !context) {
        // Clears errors queued by failed parsing, so they do not show up in later OpenSSL calls on
        // this thread.
        ERR_clear_error();
        return std::nullopt;
    }
    // The stamped data is the signer's signature value; with TS_VFY_DATA the verifier hashes this
    // BIO and compares it with the token's message imprint.
    BIO* signature = BIO_new_mem_buf(signer->enc_digest->data, signer->enc_digest->length);
    if (signature == nullptr) {
        return std::nullopt;
    }
    // The chain is validated at the stamped time, so a certificate that has since expired still
    // passes if it was valid then.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *stampedAt);
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_data(context.get(), signature);         // owned by the context from here
    TS_VERIFY_CTX_set_store(context.get(), store.release());  // owned by the context from here
    const bool verified = TS_RESP_verify_token(context.get(), token.get()) == 1;
    ERR_clear_error();
    return verified ? stampedAt : std::nullopt;
}

// Verifies the countersigner's signature over its authenticated attributes, DER-encoded in
// PKCS7_ATTR_VERIFY form, with the certificate's public key.
bool SignsAttributes(PKCS7_SIGNER_INFO* signer, X509* certificate, const EVP_MD* md) {
    unsigned char* der = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &der,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    // Takes ownership even when encoding failed and `der` stayed null.
    const OpenSslBytesPtr owned(der);
    MdCtxPtr context(EVP_MD_CTX_new());
    return length > 0 && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, X509_get0_pubkey(certificate)) == 1 &&
           EVP_DigestVerify(context.get(), signer->enc_digest->data, signer->enc_digest->length, der,
                            static_cast<size_t>(length)) == 1;
}

// The signing time of a PKCS #9 countersignature over the signer's signature, once it verifies and its
// certificate chains to `caFile`'s roots for time stamping at that time; nullopt without one.
std::optional<time_t> CountersignatureTime(PKCS7* p7, PKCS7_SIGNER_INFO* signer, const std::string& caFile) {
    // The countersignature is a SignerInfo stored as an unsigned attribute of the main signer.
    const ASN1_TYPE* attribute = PKCS7_get_attribute(signer, NID_pkcs9_countersignature);
    if (attribute == nullptr || attribute->type != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const unsigned char* cursor = ASN1_STRING_get0_data(attribute->value.sequence);
    SignerInfoPtr countersigner(
        d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, ASN1_STRING_length(attribute->value.sequence)));
    X509* certificate = countersigner ? FindCertificate(p7, countersigner->issuer_and_serial) : nullptr;
    if (certificate == nullptr) {
        return std::nullopt;
    }
    const ASN1_TYPE* digest = PKCS7_get_signed_attribute(countersigner.get(), NID_pkcs9_messageDigest);
    const ASN1_TYPE* time = PKCS7_get_signed_attribute(countersigner.get(), NID_pkcs9_signingTime);
    const EVP_MD* md = EVP_get_digestbyobj(countersigner->digest_alg->algorithm);
    if (digest == nullptr || digest->type != V_ASN1_OCTET_STRING || time == nullptr ||
        (time->type != V_ASN1_UTCTIME && time->type != V_ASN1_GENERALIZEDTIME) || md == nullptr) {
        return std::nullopt;
    }
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expectedLength = 0;
    // The countersignature's message digest must equal a hash of the main signature value, taken
    // with the countersigner's algorithm, and its signed attributes must verify; otherwise the
    // time it claims proves nothing.
    if (EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), expected,
                   &expectedLength, md, nullptr) != 1 ||
        static_cast<int>(expectedLength) != ASN1_STRING_length(digest->value.octet_string) ||
        CRYPTO_memcmp(expected, ASN1_STRING_get0_data(digest->value.octet_string), expectedLength) != 0 ||
        !SignsAttributes(countersigner.get(), certificate, md)) {
        ERR_clear_error();
        return std::nullopt;
    }
    // `utctime` is read from the union for both UTC and generalized time, since both are
    // ASN1_STRING values.
    const auto stampedAt = SecondsSinceEpoch(time->value.utctime);
    StorePtr store = TrustedRoots(caFile);
    StoreCtxPtr context(X509_STORE_CTX_new());
    // The signature's embedded certificates serve as untrusted intermediates when building the
    // chain.
    if (!stampedAt || !store || !context ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, p7->d.sign->cert) != 1) {
        return std::nullopt;
    }
    // The chain must be valid at the stamped time and fit the time-stamp signing purpose.
    X509_STORE_CTX_set_time(context.get(), 0, *stampedAt);
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN);
    const bool chained = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    return chained ? stampedAt : std::nullopt;
}

}  // namespace

CCodeSignInfo::CCodeSignInfo(std::string caFile, std::chrono::milliseconds retryPause)
    : m_caFile(std::move(caFile)), m_retryPause(retryPause) {}

CCodeSignInfo::~CCodeSignInfo() = default;

int CCodeSignInfo::CheckPublisher(const std::string& path, const std::string& accepted, int attempts) {
    const os::MappedFile file = os::MappedFile::Open(path);
    return CheckPublisher(file.Bytes(), accepted, attempts);
}

int CCodeSignInfo::CheckPublisher(std::span<const unsigned char> file, const std::string& accepted,
                                  int attempts, const std::vector<unsigned char>* imageSha256) {
    // Cleared first, so a refusal from an earlier call is not reported for this one.
    m_trustRefusal.clear();
    bool read = false;
    // Reading is tried up to `attempts` times with m_retryPause between tries; `attempts` of 0 or
    // less means no try and kSignerUnreadable.
    for (int attempt = 0; attempt < attempts && !read; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(m_retryPause);
        }
        read = ReadSigner(file);
    }
    if (!read) {
        return kSignerUnreadable;
    }
    // Not retried, because the result depends only on the names read above.
    if (!IsPublisherAccepted(accepted, m_subjectName)) {
        return kPublisherNotAccepted;
    }
    // Each trust attempt overwrites m_trustRefusal, so after kNotTrusted it holds the last reason.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(m_retryPause);
        }
        m_trustRefusal = TrustFault(file, imageSha256);
        if (m_trustRefusal.empty()) {
            return kValid;
        }
    }
    return kNotTrusted;
}

// `accepted` is a semicolon-separated list matched exactly, so "A;B" accepts subject B on the
// second item. An empty item, as in an empty list, "A;;B" or a trailing ';', ends the search with
// false, and names after it are never reached.
bool CCodeSignInfo::IsPublisherAccepted(const std::string& accepted, const std::string& subject) {
    if (accepted == kAllPublishers) {
        return true;
    }
    size_t begin = 0;
    for (;;) {
        const size_t end = accepted.find(';', begin);
        const std::string name =
            accepted.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (name.empty()) {
            return false;
        }
        if (name == subject) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        begin = end + 1;
    }
}

bool CCodeSignInfo::ReadSigner(std::span<const unsigned char> file) {
    // Cleared first, so a failed read leaves the names empty and not stale.
    m_subjectName.clear();
    m_issuerName.clear();
    m_timestampSubjectName.clear();
    Pkcs7Ptr p7 = ReadSignedData(file);
    if (!p7) {
        return false;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) {
        return false;
    }
    // Only the first signer's names are read; TrustFault checks the key usage of every signer.
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509* certificate = FindCertificate(p7.get(), signer->issuer_and_serial);
    if (certificate == nullptr) {
        return false;
    }
    std::string subject = SimpleDisplayName(X509_get_subject_name(certificate));
    std::string issuer = SimpleDisplayName(X509_get_issuer_name(certificate));

    std::string timestampSubject;
    // A countersignature attribute, when present, must be well formed and have its certificate in
    // the signature, or the whole read fails; RFC 3161 stamps are not read here.
    if (ASN1_TYPE* attribute = PKCS7_get_attribute(signer, NID_pkcs9_countersignature)) {
        if (attribute->type != V_ASN1_SEQUENCE) {
            return false;
        }
        const unsigned char* cursor = ASN1_STRING_get0_data(attribute->value.sequence);
        SignerInfoPtr countersigner(
            d2i_PKCS7_SIGNER_INFO(nullptr, &cursor, ASN1_STRING_length(attribute->value.sequence)));
        X509* timestampCertificate =
            countersigner ? FindCertificate(p7.get(), countersigner->issuer_and_serial) : nullptr;
        if (timestampCertificate == nullptr) {
            return false;
        }
        timestampSubject = SimpleDisplayName(X509_get_subject_name(timestampCertificate));
    }
    // The members are assigned only after every step above has succeeded.
    m_subjectName = std::move(subject);
    m_issuerName = std::move(issuer);
    m_timestampSubjectName = std::move(timestampSubject);
    return true;
}

std::string CCodeSignInfo::TrustFault(std::span<const unsigned char> file,
                                      const std::vector<unsigned char>* imageSha256) const {
    // Checks run from cheapest to costliest, and the first failing check's reason is returned; an
    // empty string means trusted.
    const auto image = PeImage::Open(file);
    if (!image) {
        return "the file is not a PE image";
    }
    if (std::string fault = image->CertificateTableFault(); !fault.empty()) {
        return fault;
    }
    Pkcs7Ptr p7 = ReadSignedData(*image);
    const auto content = p7 ? SignedContent(p7.get()) : std::nullopt;
    const X509SigPtr signedDigest = content ? SignedImageDigest(*content) : nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = p7 ? PKCS7_get_signer_info(p7.get()) : nullptr;
    // A null stack counts as -1, so a missing p7 also fails here.
    if (!signedDigest || sk_PKCS7_SIGNER_INFO_num(signers) < 1) {
        return "the signature holds no signer or no image digest";
    }
    const X509_ALGOR* imageDigestAlgorithm = nullptr;
    X509_SIG_get0(signedDigest.get(), &imageDigestAlgorithm, nullptr);
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    // Both the image digest and the digest behind the signer's own signature must be strong;
    // either one being weak would undo the other.
    if (!IsStrongDigest(imageDigestAlgorithm) || !IsStrongDigest(signer->digest_alg)) {
        return "the image digest or the signer's digest is not SHA-256 or stronger";
    }
    if (!ImageDigestMatches(*image, signedDigest.get(), imageSha256)) {
        return "the image digest does not match the file";
    }
    // Authenticode signs with exactly one digest algorithm; PKCS7_verify would also leave the digest
    // filters of a second one behind on our content BIO.
    if (sk_X509_ALGOR_num(p7->d.sign->md_algs) != 1) {
        return "the signature names more than one digest algorithm";
    }
    // `content` holds a value here, because signedDigest could only be built from it.
    StorePtr store = TrustedRoots(m_caFile);
    // The content is read through a null filter: given a memory BIO itself, PKCS7_verify copies it into
    // a BIO of its own and leaks that copy when the signer's digest cannot be set up.
    BioPtr data(BIO_new(BIO_f_null()));
    BIO* bytes = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
    if (!data || !bytes || !store) {
        // `bytes` is freed by hand because the chain in `data` does not own it yet.
        BIO_free(bytes);
        return "the trusted roots cannot be loaded";
    }
    // From here on `data` owns `bytes`, and BIO_free_all frees both.
    BIO_push(data.get(), bytes);
    // A signature made while its certificate was valid stays good after the certificate expires, once a
    // time stamp proves when it was made.
    auto stampedAt = Rfc3161Time(signer, m_caFile);
    // The countersignature is consulted only when no RFC 3161 stamp verifies.
    if (!stampedAt) {
        stampedAt = CountersignatureTime(p7.get(), signer, m_caFile);
    }
    // Without a verified stamp, the store checks the chain at the current time.
    if (stampedAt) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *stampedAt);
    }
    // The chain's purpose is checked below against code signing, which this OpenSSL has no purpose for.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // PKCS7_BINARY keeps the content bytes unchanged; PKCS7_verify digests `data`, compares the
    // result with the signer's message digest, and checks the signature and the chain against
    // `store`.
    const bool verified =
        PKCS7_verify(p7.get(), nullptr, store.get(), data.get(), nullptr, PKCS7_BINARY) == 1;
    ERR_clear_error();
    if (!verified) {
        return stampedAt ? "the signature or its chain does not verify at the time of its time stamp"
                         : "the signature or its chain does not verify now (no valid time stamp)";
    }
    // Every signer's certificate, not only the first, must allow code signing.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        X509* certificate =
            FindCertificate(p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, i)->issuer_and_serial);
        if (certificate == nullptr || !AllowsCodeSigning(certificate)) {
            return "a signer's certificate does not allow code signing";
        }
    }
    return {};
}

}  // namespace nsUtility
