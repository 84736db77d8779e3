#include "CCodeSignInfo.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "PeImage.h"

namespace nsUtility {
namespace {

constexpr char kAllPublishers[] = "ALL_PUBLISHER";
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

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

Pkcs7Ptr ReadSignedData(const std::string& path) {
    const auto image = PeImage::Open(path);
    if (!image) {
        return nullptr;
    }
    const auto der = image->ReadSignature();
    if (!der) {
        return nullptr;
    }
    const unsigned char* cursor = der->data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der->size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        return nullptr;
    }
    return p7;
}

// The simple display name: the common name, else the organisation, else the organisational unit, else
// the first entry of the name.
std::string SimpleDisplayName(const X509_NAME* name) {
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
    if (ASN1_get_object(&cursor, &length, &tag, &xclass, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const long header = cursor - start;
    if (length > total - header) {
        return std::nullopt;
    }
    return std::vector<unsigned char>(cursor, cursor + length);
}

// The image digest the signer signed: the DigestInfo that follows the SpcAttributeTypeAndOptionalValue.
X509SigPtr SignedImageDigest(const std::vector<unsigned char>& content) {
    const unsigned char* cursor = content.data();
    const long total = static_cast<long>(content.size());
    long length = 0;
    int tag = 0;
    int xclass = 0;
    if (ASN1_get_object(&cursor, &length, &tag, &xclass, total) & 0x80 || tag != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    cursor += length;
    const long rest = total - (cursor - content.data());
    if (rest <= 0) {
        return nullptr;
    }
    return X509SigPtr(d2i_X509_SIG(nullptr, &cursor, rest));
}

bool ImageDigestMatches(const std::string& path, const X509_SIG* signedDigest) {
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* expected = nullptr;
    X509_SIG_get0(signedDigest, &algorithm, &expected);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const EVP_MD* md = EVP_get_digestbyobj(oid);
    const auto image = PeImage::Open(path);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (md == nullptr || !image || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        return false;
    }
    bool updated = true;
    const bool read = image->ForEachDigestedChunk([&](const unsigned char* data, size_t size) {
        updated = updated && EVP_DigestUpdate(ctx.get(), data, size) == 1;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!read || !updated || EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1) {
        return false;
    }
    return static_cast<int>(digestLength) == ASN1_STRING_length(expected) &&
           CRYPTO_memcmp(digest, ASN1_STRING_get0_data(expected), digestLength) == 0;
}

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
    // The chain's purpose is checked below against code signing, which this OpenSSL has no purpose for.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

bool AllowsCodeSigning(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0 ||
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

}  // namespace

CCodeSignInfo::CCodeSignInfo(std::string caFile, std::chrono::milliseconds retryPause)
    : m_caFile(std::move(caFile)), m_retryPause(retryPause) {}

CCodeSignInfo::~CCodeSignInfo() = default;

int CCodeSignInfo::CheckPublisher(const std::string& path, const std::string& accepted, int attempts) {
    bool read = false;
    for (int attempt = 0; attempt < attempts && !read; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(m_retryPause);
        }
        read = ReadSigner(path);
    }
    if (!read) {
        return kSignerUnreadable;
    }
    if (!IsPublisherAccepted(accepted, m_subjectName)) {
        return kPublisherNotAccepted;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(m_retryPause);
        }
        if (VerifyTrust(path)) {
            return kValid;
        }
    }
    return kNotTrusted;
}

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

bool CCodeSignInfo::ReadSigner(const std::string& path) {
    m_subjectName.clear();
    m_issuerName.clear();
    m_timestampSubjectName.clear();
    Pkcs7Ptr p7 = ReadSignedData(path);
    if (!p7) {
        return false;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) {
        return false;
    }
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509* certificate = FindCertificate(p7.get(), signer->issuer_and_serial);
    if (certificate == nullptr) {
        return false;
    }
    std::string subject = SimpleDisplayName(X509_get_subject_name(certificate));
    std::string issuer = SimpleDisplayName(X509_get_issuer_name(certificate));

    std::string timestampSubject;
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
    m_subjectName = std::move(subject);
    m_issuerName = std::move(issuer);
    m_timestampSubjectName = std::move(timestampSubject);
    return true;
}

bool CCodeSignInfo::VerifyTrust(const std::string& path) const {
    Pkcs7Ptr p7 = ReadSignedData(path);
    if (!p7) {
        return false;
    }
    const auto content = SignedContent(p7.get());
    if (!content) {
        return false;
    }
    const X509SigPtr signedDigest = SignedImageDigest(*content);
    if (!signedDigest || !ImageDigestMatches(path, signedDigest.get())) {
        return false;
    }
    StorePtr store = TrustedRoots(m_caFile);
    // Authenticode signs with exactly one digest algorithm; PKCS7_verify would also leave the digest
    // filters of a second one behind on our content BIO.
    if (sk_X509_ALGOR_num(p7->d.sign->md_algs) != 1) {
        return false;
    }
    // The content is read through a null filter: given a memory BIO itself, PKCS7_verify copies it into
    // a BIO of its own and leaks that copy when the signer's digest cannot be set up.
    BioPtr data(BIO_new(BIO_f_null()));
    BIO* bytes = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
    if (!data || !bytes) {
        BIO_free(bytes);
        return false;
    }
    BIO_push(data.get(), bytes);
    if (!store) {
        return false;
    }
    const bool verified =
        PKCS7_verify(p7.get(), nullptr, store.get(), data.get(), nullptr, PKCS7_BINARY) == 1;
    ERR_clear_error();
    if (!verified) {
        return false;
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        X509* certificate =
            FindCertificate(p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, i)->issuer_and_serial);
        if (certificate == nullptr || !AllowsCodeSigning(certificate)) {
            return false;
        }
    }
    return true;
}

}  // namespace nsUtility
