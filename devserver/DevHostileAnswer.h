#pragma once

#include <atomic>
#include <cstdint>

namespace Poco::Net {
class HTTPServerResponse;
}

// Answers a hostile server gives to test that clients bound what they take in, in bytes and in time.
// Each streams its body and returns once the client has gone, the body is complete, or the server is
// stopping (`stopping`), so no answer holds a server thread longer than the client lets it.
class DevHostileAnswer {
public:
    DevHostileAnswer() = delete;

    // 200 with "Content-Encoding: gzip" and a gzip body that expands to `expandedBytes` zero bytes
    // (about a thousandth of that on the wire), made as the client reads it. The bytes sent.
    static std::int64_t SendGzipBomb(Poco::Net::HTTPServerResponse& response, std::int64_t expandedBytes,
                                     const std::atomic<bool>& stopping);
    // 200 announcing a 1 MiB JSON body, then one byte of it a second. The bytes sent.
    static std::int64_t SendTrickle(Poco::Net::HTTPServerResponse& response,
                                    const std::atomic<bool>& stopping);
};
