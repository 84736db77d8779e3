/*
 * Runs openssl s_server as a child process for tests that need a real TLS peer, and learns the
 * port the kernel chose from the ACCEPT line it prints. The constructor blocks until that port is
 * known or about ten seconds pass, and the destructor kills and reaps the child. Also provides
 * shell and file helpers.
 */
#include "TlsTestServer.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace skeintest {

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile,
                             const std::string& pageFolder) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    m_pid = fork();
    // In the child, both output streams go into the pipe the parent watches for the ACCEPT line.
    if (m_pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        if (!pageFolder.empty() && chdir(pageFolder.c_str()) != 0) {
            _exit(127);
        }
        execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0",
               pageFolder.empty() ? "-www" : "-HTTP", "-cert", certFile.c_str(), "-key", keyFile.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the write end closed here, the only writer left is the child, so EOF means it has gone.
    close(pipeEnds[1]);
    m_output = pipeEnds[0];
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // Wait (bounded) for the line "ACCEPT 127.0.0.1:<port>".
    std::string text;
    // The wait is bounded to 100 rounds of 100 ms. A port of 0 afterwards means s_server never
    // reported one.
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
            // The port is parsed only once the newline has arrived, so a split read cannot yield a
            // truncated number.
            m_port = static_cast<uint16_t>(std::stoi(text.substr(accept + 17)));
        }
    }
}

TlsTestServer::~TlsTestServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_output >= 0) {
        close(m_output);
    }
}

// An exit status of -1 covers both a failed popen and a shell killed by a signal. Standard error
// is not captured.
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

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The file is read in binary mode, so bytes come back unchanged. A missing file gives "".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace skeintest
