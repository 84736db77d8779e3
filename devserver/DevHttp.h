#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// Bodies kept in memory (commands, feedback reports, events) are small; anything larger is refused.
constexpr std::int64_t kDevMaxTextBody = 1 << 20;

// A request body as the server read it.
struct DevBody {
    std::int64_t size = 0;
    std::string sha256;
    std::string text;  // only when kept in memory
    bool dropped = false;
    bool tooLarge = false;
};

// The pieces of HTTP that the endpoints and the control calls share. Each works on the request or
// response of the calling server thread only.
class DevHttp {
public:
    DevHttp() = delete;

    // Reads the request body, either into `text` (up to kDevMaxTextBody) or into `sink`. With
    // `dropAfter` it stops after that many bytes and reports the body as dropped.
    static DevBody ReadBody(std::istream& in, std::ostream* sink, std::optional<std::int64_t> dropAfter);
    // Ends the connection without an answer, as a lost network would: the peer sees a reset.
    static void DropConnection(Poco::Net::HTTPServerRequest& request);
    // An answer with a body (none when `body` is empty).
    static void Send(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
                     const std::string& contentType = "application/json");
    // The first value of parameter `name` in a URL query (without '?'), empty when there is none.
    static std::string QueryParameter(const std::string& query, const std::string& name);
    // Lower-case hex.
    static std::string Sha256Hex(const std::string& text);
};
