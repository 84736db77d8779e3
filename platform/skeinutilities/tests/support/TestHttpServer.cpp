/*
 * Implements the test helpers. An in-process Poco HTTP server shares one mutex-guarded Shared
 * block between the server object and every per-request Handler, holding the user handler and the
 * list of requests seen. Each request is read whole, answered by a copy of the handler taken under
 * the lock, recorded, then sent. Also here: a temporary folder, an openssl s_server child process,
 * and small shell and file helpers.
 */
#include "TestHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "StringConvert.h"

namespace skeintest {

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(std::shared_ptr<TestHttpServer::Shared> shared) : m_shared(std::move(shared)) {}

    // The handler is copied under the lock and called outside it, so a slow handler does not block
    // other requests, and a handler that calls Requests() does not deadlock on the non-recursive
    // mutex.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        SeenRequest seen;
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        for (const auto& [name, value] : request) {
            seen.headers.emplace_back(name, value);
        }
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        seen.body = body.str();
        TestHttpServer::Handler handler;
        {
            std::lock_guard lock(m_shared->mutex);
            handler = m_shared->handler;
        }
        // A handler's Reply replaces this default entirely, body included.
        Reply reply;
        reply.body = "ok";
        if (handler) {
            reply = handler(seen);
        }
        {
            std::lock_guard lock(m_shared->mutex);
            // Recorded before the response is sent, so a client holding its answer always finds
            // its request in Requests().
            m_shared->requests.push_back(std::move(seen));
        }
        // The status int is cast straight to Poco's enum, so any code a handler returns is sent as
        // is.
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        for (const auto& [name, value] : reply.headers) {
            response.add(name, value);
        }
        // An explicit length lets keep-alive clients find the end of the body without the
        // connection closing.
        response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
        response.send() << reply.body;
    }

private:
    std::shared_ptr<TestHttpServer::Shared> m_shared;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(std::shared_ptr<TestHttpServer::Shared> shared) : m_shared(std::move(shared)) {}
    // Poco takes ownership of each Handler created here and deletes it after its one request.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(m_shared);
    }

private:
    std::shared_ptr<TestHttpServer::Shared> m_shared;
};

}  // namespace

std::string SeenRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return {};
}

// Port 0 lets the kernel pick a free port, which Port() reads back from the server. The HTTPServer
// takes ownership of the Factory and the params, and handles at most 4 requests at once.
TestHttpServer::TestHttpServer(Handler handler) : m_shared(std::make_shared<Shared>()) {
    m_shared->handler = std::move(handler);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setKeepAlive(true);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(m_shared), socket, params);
    m_server->start();
}

// Passing true also aborts connections still open, so keep-alive clients cannot hold up the
// teardown.
TestHttpServer::~TestHttpServer() { m_server->stopAll(true); }

uint16_t TestHttpServer::Port() const { return m_server->port(); }

std::string TestHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

// Returns a copy taken under the lock, so the caller can inspect it while server threads keep
// appending.
std::vector<SeenRequest> TestHttpServer::Requests() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->requests;
}

// mkdtemp fills in the XXXXXX in place, hence the writable data(). On failure the constructor
// throws, so a constructed TempDir always has a real folder.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "skeinutil-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::wstring TempDir::WPath() const { return StringToWString(m_path); }

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile,
                             const std::string& pageFolder) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    m_pid = fork();
    if (m_pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // The chdir makes -HTTP resolve /NAME inside pageFolder. Exit code 127 is shared with a
        // failed exec.
        if (!pageFolder.empty() && chdir(pageFolder.c_str()) != 0) {
            _exit(127);
        }
        execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0",
               pageFolder.empty() ? "-www" : "-HTTP", "-cert", certFile.c_str(), "-key", keyFile.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child exits, ending the wait
    // early.
    close(pipeEnds[1]);
    m_output = pipeEnds[0];
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Wait (bounded) for the line "ACCEPT 127.0.0.1:<port>".
    std::string text;
    for (int round = 0; round < 100 && m_port == 0; ++round) {
        pollfd readable{m_output, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        const size_t accept = text.find("ACCEPT 127.0.0.1:");
        if (accept != std::string::npos && text.find('\n', accept) != std::string::npos) {
            m_port = static_cast<uint16_t>(std::stoi(text.substr(accept + 17)));
        }
    }
}

// SIGKILL cannot be ignored, and waitpid reaps the child so no zombie is left behind.
TlsTestServer::~TlsTestServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_output >= 0) {
        close(m_output);
    }
}

// Runs through popen's shell and captures only standard output, reading it to EOF before pclose.
// It returns -1 if popen fails or the shell ends by a signal.
int RunCommand(const std::string& commandLine, std::string* output) {
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 4096> buffer{};
    std::string text;
    size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        text.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Parent folders are created first and any existing file is truncated. Write failures are not
// reported.
void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A missing or unreadable file yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace skeintest
