/*
 * Provides loopback test servers and helpers for an HTTP client. An in-process Poco server
 * dispatches by path and records every request, and a raw socket server answers with arbitrary
 * bytes. A listening socket with a filled accept queue makes connects hang. Wrappers launch nginx,
 * nghttpd and openssl as child processes. RouteTestServer gets each request through RouteFactory
 * and RouteHandler back into its own Handle. NginxServer and Nghttpd pick a port with FreePort,
 * start the child and probe it with WaitForPort, trying up to three times.
 */
#include "TestServers.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

class RouteHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RouteHandler(RouteTestServer& server) : m_server(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        m_server.Handle(request, response);
    }

private:
    RouteTestServer& m_server;
};

class RouteFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit RouteFactory(RouteTestServer& server) : m_server(server) {}
    // Each request gets a fresh handler, and every handler refers to the same RouteTestServer.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new RouteHandler(m_server);
    }

private:
    RouteTestServer& m_server;
};

std::string ToLower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term shifts the 26-letter cycle every 251 bytes, so data misplaced by a multiple
    // of 26 still differs. Example: i = 1 gives 7, so 'h'; i = 251 gives (1757 + 1) % 26 = 16, so
    // 'q' instead of 'p'.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

RouteTestServer::RouteTestServer(bool keepAlive) {
    // Port 0 lets the system choose a free port; it is read back before the socket is handed to
    // the server.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    m_port = socket.address().port();
    // HTTPServer holds the parameters through Poco's reference-counted pointer, so this raw new
    // passes ownership to it.
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(48);
    params->setMaxQueued(256);
    params->setKeepAlive(keepAlive);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new RouteFactory(*this), socket, params);
    m_server->start();
}

RouteTestServer::~RouteTestServer() {
    // Makes Pause return early and ends handlers that poll Stopping().
    m_stopping = true;
    // Let connections the client has closed end on their own first: stopping under them races in Poco.
    for (int i = 0; i < 200 && m_server->currentConnections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stops the server and aborts any connection still open after the wait of up to 2 s (200 × 10
    // ms) above.
    m_server->stopAll(true);
    // Handlers run on Poco's threads and use this object: wait until the last one has returned.
    for (int i = 0; i < 1000 && m_active > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void RouteTestServer::Route(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(handler);
}

std::string RouteTestServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// operator[] creates an empty list for a path never requested, so the result is 0 and not an
// error.
int RouteTestServer::Hits(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_requests[path].size());
}

std::vector<RecordedRequest> RouteTestServer::Requests(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_requests[path];
}

void RouteTestServer::Pause(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Checks the stop flag every 10 ms, so a pausing handler outlives the destructor's signal by
    // at most about that.
    while (!m_stopping && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RouteTestServer::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    // This counter stays raised for the whole handler, even when it throws, and the destructor
    // waits for it to reach 0.
    struct Active {
        std::atomic<int>& count;
        explicit Active(std::atomic<int>& c) : count(c) { ++count; }
        ~Active() { --count; }
    } active(m_active);
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.uri = request.getURI();
    // Names are lower-cased, and a repeated header keeps its last value.
    for (const auto& [name, value] : request) recorded.headers[ToLower(name)] = value;
    // The body is read in full before dispatch, so the handler and Requests() both see it in
    // `recorded`.
    Poco::StreamCopier::copyToString(request.stream(), recorded.body);
    // The query is dropped for routing: "/a?x=1" gives "/a". Without a '?', find returns npos and
    // the whole URI is kept.
    std::string path = recorded.uri.substr(0, recorded.uri.find('?'));
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        // Requests are recorded before routing, so Hits also counts requests that get 404.
        m_requests[path].push_back(recorded);
        auto found = m_routes.find(path);
        // The handler is copied out, so it runs without the mutex held and a slow handler does not
        // block Route, Hits or other requests.
        if (found != m_routes.end()) handler = found->second;
    }
    try {
        if (handler) {
            handler(request, response, recorded);
        } else {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send() << "no route";
        }
    } catch (...) {
    }
}

RawServer::RawServer(Responder responder)
    : m_responder(std::move(responder)), m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    m_thread = std::thread([this] {
        while (!m_stopping) {
            // A 20 ms poll lets the loop see m_stopping soon after the destructor sets it.
            if (!m_socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            try {
                Poco::Net::StreamSocket client = m_socket.acceptConnection();
                // Without a complete head, receiveBytes throws after 2 s; the catch below then
                // drops the connection without counting a hit.
                client.setReceiveTimeout(Poco::Timespan(2, 0));
                std::string head;
                char buffer[4096];
                // Reads up to the blank line that ends the head. Body bytes arriving in the same
                // chunk stay in `head`. If the peer closes first, the responder gets the partial
                // head.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    int n = client.receiveBytes(buffer, sizeof(buffer));
                    if (n <= 0) break;
                    head.append(buffer, static_cast<size_t>(n));
                }
                ++m_hits;
                m_responder(client, head);
                // Signals the end of the reply to the client; the socket closes when `client` goes
                // out of scope.
                client.shutdown();
            } catch (...) {
            }
        }
    });
}

RawServer::~RawServer() {
    m_stopping = true;
    m_thread.join();
}

std::string RawServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_socket.address().port()) + path;
}

BlackholeServer::BlackholeServer() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 0) {
    // With a backlog of 0 the kernel queues one connection; a few more make sure the queue is full.
    for (int i = 0; i < 4; ++i) {
        try {
            Poco::Net::StreamSocket filler;
            // Each connect waits at most 200 ms. Once the queue is full, further connects time
            // out, and those failures are ignored.
            filler.connect(m_socket.address(), Poco::Timespan(0, 200000));
            m_fillers.push_back(filler);
        } catch (...) {
        }
    }
}

std::string BlackholeServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(m_socket.address().port()) + "/";
}

int FreePort() {
    // The socket closes on return, so the port is only free at that moment; another process may
    // take it before it is used.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

bool WaitForPort(int port, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Probes about every 50 ms, and each connect attempt waits up to 200 ms.
    while (std::chrono::steady_clock::now() < end) {
        try {
            Poco::Net::StreamSocket probe;
            probe.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                          Poco::Timespan(0, 200000));
            return true;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    try {
        Poco::Process::Args list(args.begin(), args.end());
        Poco::Pipe out;
        // stdout and stderr share one pipe, which is drained before wait so the child cannot block
        // on a full pipe.
        Poco::ProcessHandle handle = Poco::Process::launch(program, list, nullptr, &out, &out);
        std::string ignored;
        Poco::PipeInputStream stream(out);
        Poco::StreamCopier::copyToString(stream, ignored);
        return handle.wait();
    } catch (...) {
        // Also returned when launching or waiting throws.
        return -1;
    }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    try {
        Poco::Process::Args list(args.begin(), args.end());
        // If launch throws, m_handle stays null and the destructor does nothing.
        m_handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(program, list));
    } catch (...) {
    }
}

ChildProcess::~ChildProcess() {
    if (!m_handle) return;
    try {
        // Asks the child to end, then waits so it is reaped before the object goes.
        Poco::Process::requestTermination(m_handle->id());
        m_handle->wait();
    } catch (...) {
    }
}

NginxServer::NginxServer(const std::string& root, const std::string& directives, const std::string& cert,
                         const std::string& key)
    : m_tls(!cert.empty()) {
    std::string tls = m_tls ? " ssl;\n  ssl_certificate " + cert + ";\n  ssl_certificate_key " + key : "";
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
        // Ends the previous attempt's child before a new port is chosen.
        m_process.reset();
        m_port = FreePort();
        std::filesystem::create_directories((m_dir / "tmp").string());
        // With daemon and master process off, nginx stays the one launched child, so ChildProcess
        // can stop it. Its log, pid and temporary files all live in m_dir.
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " +
            (m_dir / "error.log").string() + ";\npid " + (m_dir / "nginx.pid").string() +
            ";\nevents { worker_connections 512; }\nhttp {\n access_log off;\n client_body_temp_path " +
            (m_dir / "tmp").string() + ";\n proxy_temp_path " + (m_dir / "tmp").string() +
            ";\n fastcgi_temp_path " + (m_dir / "tmp").string() +
            ";\n keepalive_requests 100000;\n server {\n  listen 127.0.0.1:" + std::to_string(m_port) + tls +
            ";\n  root " + root + ";\n" + directives + "\n }\n}\n";
        WriteFile((m_dir / "nginx.conf").string(), conf);
        m_process = std::make_unique<ChildProcess>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-p", m_dir.Path().string(), "-c", (m_dir / "nginx.conf").string(), "-e",
                                     (m_dir / "error.log").string()});
        // After three failed attempts m_ready stays false and Ready() reports it.
        m_ready = WaitForPort(m_port, 5000);
    }
}

std::string NginxServer::Url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

TestCertificates::TestCertificates() {
    // Each step must exit with 0, and && skips the later steps after the first failure. The
    // self-signed CA carries the CA flag and certificate-signing usage so it can sign the others.
    m_ok = RunProgram("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", (m_dir / "ca.key").string(), "-out", (m_dir / "ca.pem").string(), "-days",
                       "2", "-subj", "/CN=Kestrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
           Issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1") &&
           Issue("wrong", "subjectAltName=DNS:wrong.example");
}

bool TestCertificates::Issue(const std::string& name, const std::string& altNames) {
    // The extension file carries subjectAltName into the signing step through -extfile.
    WriteFile((m_dir / (name + ".ext")).string(), altNames + "\n");
    // First makes a key and a request for the certificate, then has the CA sign it.
    // -CAcreateserial writes the serial file into m_dir.
    return RunProgram("/usr/bin/openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes", "-keyout", (m_dir / (name + ".key")).string(), "-out",
                                           (m_dir / (name + ".csr")).string(), "-subj", "/CN=" + name}) ==
               0 &&
           RunProgram("/usr/bin/openssl", {"x509", "-req", "-in", (m_dir / (name + ".csr")).string(), "-CA",
                                           (m_dir / "ca.pem").string(), "-CAkey", (m_dir / "ca.key").string(),
                                           "-CAcreateserial", "-out", (m_dir / (name + ".pem")).string(),
                                           "-days", "2", "-extfile", (m_dir / (name + ".ext")).string()}) ==
               0;
}

Nghttpd::Nghttpd(const std::string& root, const std::string& cert, const std::string& key) {
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
        m_process.reset();
        m_port = FreePort();
        m_process = std::make_unique<ChildProcess>(
            "/usr/sbin/nghttpd",
            std::vector<std::string>{"-a", "127.0.0.1", "-d", root, std::to_string(m_port), key, cert});
        m_ready = WaitForPort(m_port, 5000);
    }
}

std::string Nghttpd::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}
