#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Process.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/TempFolder.h"

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Deterministic bytes for download checks.
std::string PatternBytes(size_t size);

struct RecordedRequest {
    std::string method;
    std::string uri;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Poco HTTP server on 127.0.0.1:<free port> with handlers per path. Records every request. Handlers that
// wait must poll Stopping() so the destructor can end them. Without keep-alive every answer closes its
// connection; with it, the client must close its connections before the server goes (Poco races when
// it stops under a live connection), as a client's Uninit does.
class RouteTestServer {
public:
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const RecordedRequest&)>;

    explicit RouteTestServer(bool keepAlive = false);
    ~RouteTestServer();

    void Route(const std::string& path, Handler handler);
    std::string Url(const std::string& path) const;
    int Port() const { return m_port; }
    int Hits(const std::string& path);
    std::vector<RecordedRequest> Requests(const std::string& path);
    bool Stopping() const { return m_stopping; }
    // Sleeps up to `ms`, ending early when the server stops.
    void Pause(int ms) const;

    // Called by the request handler.
    void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

private:
    std::mutex m_mutex;
    std::map<std::string, Handler> m_routes;
    std::map<std::string, std::vector<RecordedRequest>> m_requests;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_active{0};
    int m_port = 0;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Answers every connection with bytes of its own choosing (for replies an HTTP library will not produce).
// One connection at a time.
class RawServer {
public:
    // Gets the request head; returns the reply; may sleep (poll Stopping()).
    using Responder = std::function<void(Poco::Net::StreamSocket&, const std::string& requestHead)>;

    explicit RawServer(Responder responder);
    ~RawServer();
    std::string Url(const std::string& path) const;
    int Hits() const { return m_hits; }
    bool Stopping() const { return m_stopping; }

private:
    Responder m_responder;
    Poco::Net::ServerSocket m_socket;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_hits{0};
    std::thread m_thread;
};

// A listening socket whose accept queue is full, so new connections hang in the handshake: a connect
// time-out on loopback.
class BlackholeServer {
public:
    BlackholeServer();
    std::string Url() const;

private:
    Poco::Net::ServerSocket m_socket;
    std::vector<Poco::Net::StreamSocket> m_fillers;
};

int FreePort();
bool WaitForPort(int port, int timeoutMs);
int RunProgram(const std::string& program, const std::vector<std::string>& args);

// A child server process owned by the test: terminated and waited for on destruction.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    std::unique_ptr<Poco::ProcessHandle> m_handle;
};

// nginx serving `root` on 127.0.0.1 (real byte ranges, large files); with a certificate and key it speaks
// https; `directives` go into its server block (locations, redirects).
class NginxServer {
public:
    explicit NginxServer(const std::string& root, const std::string& directives = "",
                         const std::string& cert = "", const std::string& key = "");
    bool Ready() const { return m_ready; }
    std::string Url(const std::string& path) const;

private:
    testsupport::TempFolder m_dir;
    int m_port = 0;
    bool m_ready = false;
    bool m_tls = false;
    std::unique_ptr<ChildProcess> m_process;
};

// A test CA with a certificate for 127.0.0.1/localhost and one for another name.
class TestCertificates {
public:
    TestCertificates();
    bool Ok() const { return m_ok; }
    std::string CaFile() const { return (m_dir / "ca.pem").string(); }
    std::string GoodCert() const { return (m_dir / "good.pem").string(); }
    std::string GoodKey() const { return (m_dir / "good.key").string(); }
    std::string WrongCert() const { return (m_dir / "wrong.pem").string(); }
    std::string WrongKey() const { return (m_dir / "wrong.key").string(); }

private:
    bool Issue(const std::string& name, const std::string& altNames);
    testsupport::TempFolder m_dir;
    bool m_ok = false;
};

// nghttpd (HTTP/2 over TLS) serving `root` on 127.0.0.1.
class Nghttpd {
public:
    Nghttpd(const std::string& root, const std::string& cert, const std::string& key);
    bool Ready() const { return m_ready; }
    std::string Url(const std::string& path) const;

private:
    int m_port = 0;
    bool m_ready = false;
    std::unique_ptr<ChildProcess> m_process;
};
