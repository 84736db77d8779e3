/*
 * Gives each test an isolated environment: folders under its own temp root, runtime, config and
 * home variables pointing there, sample host logs, and shared configuration aimed at the local
 * server.
 */
#include "support/ToolTestBase.h"

#include <cstdlib>
#include <fstream>

#include "HTTPConnection.h"
#include "SkeinConfiguration.h"

namespace fs = std::filesystem;

testsupport::TestHttpServer::Reply JsonReply(int status, std::chrono::milliseconds delay,
                                             const std::string& location) {
    // The aggregate fields are, in order: status, body, headers and delay.
    testsupport::TestHttpServer::Reply reply{status, "{}", {}, delay};
    if (!location.empty()) reply.headers.emplace_back("Location", location);
    return reply;
}

ToolTestBase::ToolTestBase() {
    // The 200 JSON answer is registered under the empty prefix before any test-specific reply.
    server.SetReply("", JsonReply(200));
    for (const char* name : {"run", "home", "config", "logs/sub"}) {
        fs::create_directories(root.Path() / name);
    }
    // The runtime folder is restricted to its owner before it is named as XDG_RUNTIME_DIR, as the
    // XDG base directory spec requires of that folder.
    fs::permissions(root.Path() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root.Path() / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root.Path() / "config").c_str(), 1);
    setenv("HOME", (root.Path() / "home").c_str(), 1);
    // host.log is over 50,000 bytes and ends with a marker line, and a second log sits one level
    // down in "sub".
    std::ofstream(LogDir() / "host.log") << std::string(50000, 'a') << "end of log\n";
    std::ofstream(LogDir() / "sub" / "older.log") << "older\n";

    HTTPClient::HTTPConnection::GlobalInit();
    fs::create_directories(ConfigDir());
    SkeinConfiguration::SetLocalDirectory(ConfigDir().wstring());
    SkeinConfiguration::SetServerBaseUrl(server.BaseUrl());
    SkeinConfiguration::SetStorageBaseUrl("");
    SkeinConfiguration::SetBrandName(L"Kestrel");
    SkeinConfiguration::SetServiceName(L"Ferrow");
    SkeinConfiguration::SetServerType(L"local");
}

ToolTestBase::~ToolTestBase() = default;

size_t ToolTestBase::ZipsLeft() const {
    size_t zips = 0;
    std::error_code error;
    // With the error_code overloads, a missing temp folder ends the loop with 0. Only regular
    // files are counted, not subfolders.
    for (fs::directory_iterator it(TempFolder(), error), end; !error && it != end; it.increment(error)) {
        zips += it->is_regular_file() ? 1 : 0;
    }
    return zips;
}
