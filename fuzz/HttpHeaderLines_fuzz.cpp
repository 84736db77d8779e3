// Response header lines as the HTTP client receives them through libcurl from a real server on
// 127.0.0.1: the input is the header block that follows the status line. The client parses each line
// into its header table, answers the header hook (which proposes a download name from the headers and
// declines the body) and must finish the request, never hang or crash.
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FuzzSupport.h"
#include "HttpClient.h"
#include "HttpHead.h"
#include "ResponseHeaderFileNameCallback.h"
#include "TestServers.h"

namespace {

// The server side: answers each request with the current input as its header block.
class HeaderServer {
public:
    HeaderServer()
        : m_server([this](Poco::Net::StreamSocket& client, const std::string&) {
              std::string reply = "HTTP/1.1 200 OK\r\n";
              {
                  std::lock_guard lock(m_mutex);
                  reply += m_headers;
              }
              reply += "\r\n\r\n";
              client.sendBytes(reply.data(), static_cast<int>(reply.size()));
          }) {}
    void SetHeaders(std::string headers) {
        std::lock_guard lock(m_mutex);
        m_headers = std::move(headers);
    }
    std::string Url() const { return m_server.Url("/files/report.zip"); }

private:
    std::mutex m_mutex;
    std::string m_headers;
    RawServer m_server;  // last: stops before the members its responder uses go
};

struct Client {
    Client() { fuzz::Check(client.Init(), "the client starts"); }
    ~Client() { client.Uninit(); }
    HttpClient client{nullptr, nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HeaderServer server;
    static Client client;
    server.SetHeaders(std::string(reinterpret_cast<const char*>(data), size));

    std::wstring proposal;
    auto callback = std::make_shared<ResponseHeaderFileNameCallback>(
        [&proposal](std::shared_ptr<ResponseHeaderCallback>& self) {
            proposal = std::static_pointer_cast<ResponseHeaderFileNameCallback>(self)->GetDownloadFileName();
            self->Confirm(true);
        },
        server.Url(), L"download.bin", 0, false);
    HttpHead head(HttpHead::VERB_GET);
    head.m_url = server.Url();
    head.SetResponseHeaderCallback(callback);
    std::string body;
    client.client.SendRequestAndWait(head, body);

    fuzz::Check(proposal.find_first_of(L"/\\") == std::wstring::npos, "the proposed name is not a path");
    fuzz::Check(proposal.find(L'\0') == std::wstring::npos, "the proposed name holds no NUL");
    return 0;
}
