#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A fresh Ed25519 key pair for tests that sign as a publisher does: tool packages, update descriptions.
class SigningKey {
public:
    SigningKey();

    // The halves in PEM form: the private one as its owner keeps it (the reference server signs with
    // it), the public one as an installation keeps it.
    std::string PrivatePem() const { return Pem(true); }
    std::string PublicPem() const { return Pem(false); }
    // The public key in PEM form, as it is installed beside the tool.
    void WritePublicKey(const std::filesystem::path& file) const;
    // The detached signature (64 raw bytes) of `message`.
    std::string Sign(const std::string& message) const;
    // The detached signature of a tool package as its maker publishes it: a statement tying the
    // package bytes to the file name `name` and to the manifest (whose "version" is `version`).
    std::string SignPackage(const std::string& name, const std::string& version, const std::string& manifest,
                            const std::string& package) const;

private:
    std::string Pem(bool isPrivate) const;

    struct Deleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Deleter> m_key;
};

}  // namespace testsupport
