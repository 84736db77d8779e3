/*
 * Shared HTTP helpers for request handlers. ReadBody streams a body once, hashing every byte with
 * the local Sha256 wrapper around OpenSSL's EVP interface while keeping the body in memory or
 * copying it to a sink. DropConnection resets the socket, and Send and QueryParameter wrap Poco's
 * response and URI handling. Each Sha256 object gives one digest, since HexDigest finalizes its
 * context.
 */
#include "DevHttp.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>
#include <openssl/evp.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>

namespace {

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr); }
    void Update(const char* data, std::size_t size) { EVP_DigestUpdate(m_ctx.get(), data, size); }
    std::string HexDigest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // The high nibble comes first, so the byte 0xA5 becomes "a5".
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> m_ctx;
};

}  // namespace

DevBody DevHttp::ReadBody(std::istream& in, std::ostream* sink, std::optional<std::int64_t> dropAfter) {
    DevBody body;
    Sha256 sha;
    char buffer[64 * 1024];
    while (in) {
        std::int64_t want = sizeof buffer;
        // With dropAfter 100, the first read asks for 100 bytes, and the next pass finds want 0
        // and stops.
        if (dropAfter) want = std::min<std::int64_t>(want, *dropAfter - body.size);
        if (want <= 0) break;
        in.read(buffer, want);
        const auto got = in.gcount();
        if (got <= 0) break;
        sha.Update(buffer, static_cast<std::size_t>(got));
        body.size += got;
        if (sink) {
            sink->write(buffer, got);
        } else if (body.size <= kDevMaxTextBody) {
            body.text.append(buffer, static_cast<std::size_t>(got));
        } else {
            body.tooLarge = true;
        }
    }
    // dropped is set whenever dropAfter is given, even when the body ended before that count.
    body.dropped = dropAfter.has_value();
    body.sha256 = sha.HexDigest();
    return body;
}

void DevHttp::DropConnection(Poco::Net::HTTPServerRequest& request) {
    // Only Poco's own request type exposes the socket; any other request is left untouched.
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return;
    try {
        auto& socket = impl->socket();
        // A zero linger timeout makes the close send a reset instead of an orderly end.
        socket.setLinger(true, 0);
        socket.shutdown();
    } catch (const Poco::Exception&) {
        // Already gone.
    }
}

void DevHttp::Send(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
                   const std::string& contentType) {
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    // An empty body sends Content-Length 0 and no content type.
    if (body.empty()) {
        response.setContentLength(0);
        response.send();
        return;
    }
    response.setContentType(contentType);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

std::string DevHttp::QueryParameter(const std::string& query, const std::string& name) {
    try {
        // Prefixing a path lets Poco's URI parser split and decode the query; a malformed query
        // gives an empty result.
        Poco::URI uri("/?" + query);
        for (const auto& [key, value] : uri.getQueryParameters()) {
            // Only the first matching parameter is returned.
            if (key == name) return value;
        }
    } catch (const Poco::Exception&) {
    }
    return {};
}

std::string DevHttp::Sha256Hex(const std::string& text) {
    Sha256 sha;
    sha.Update(text.data(), text.size());
    return sha.HexDigest();
}
