#pragma once

#include <Poco/Net/HTTPServer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace skeintest {

// What the server saw of one request.
struct SeenRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    std::string Header(const std::string& name) const;  // first value, case-insensitive; "" if absent
};

// The answer to one request.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A real HTTP server on 127.0.0.1 with a port picked by the system, answering every request with
// the handler's reply (default: 200 "ok"). Records every request. Stops in the destructor.
class TestHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    explicit TestHttpServer(Handler handler = nullptr);
    ~TestHttpServer();

    uint16_t Port() const;
    std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
    std::vector<SeenRequest> Requests() const;

    struct Shared {
        std::mutex mutex;
        std::vector<SeenRequest> requests;
        Handler handler;
    };

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// A folder under the system temp folder, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::wstring WPath() const;

private:
    std::string m_path;
};

// "openssl s_server" on 127.0.0.1 with a port picked by the system: a real TLS peer. Without
// `pageFolder` it answers every GET with 200 (-www); with it, a GET of /NAME sends the file NAME of
// that folder as the complete response, status line and headers included (-HTTP). Killed and reaped
// by the destructor.
class TlsTestServer {
public:
    TlsTestServer(const std::string& certFile, const std::string& keyFile,
                  const std::string& pageFolder = "");
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t Port() const { return m_port; }

private:
    int m_pid = -1;
    int m_output = -1;
    uint16_t m_port = 0;
};

// Runs a shell command line and returns its exit status and standard output.
int RunCommand(const std::string& commandLine, std::string* output = nullptr);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace skeintest
