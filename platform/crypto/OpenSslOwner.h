#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace crypto {

// Frees an OpenSSL object with the library's own function for its type.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

// Owns an OpenSSL object from the line that creates it: `OpenSslOwner<X509, X509_free>`. Move-only.
template <typename T, auto Free>
using OpenSslOwner = std::unique_ptr<T, OpenSslFree<Free>>;

using Bio = OpenSslOwner<BIO, BIO_free>;
using Pkey = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using MdContext = OpenSslOwner<EVP_MD_CTX, EVP_MD_CTX_free>;

}  // namespace crypto
