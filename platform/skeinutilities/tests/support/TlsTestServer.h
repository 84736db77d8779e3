#pragma once

#include <cstdint>
#include <string>

namespace skeintest {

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
