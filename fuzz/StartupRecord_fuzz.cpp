// The startup record as the tool reads it: the payload of a StartupInfo frame, parsed as the tool's
// listener parses it and handed to the tool's manager, which takes the user, the environment and the
// command from it and acts on the command. The dialogs are a stand-in that declines the consent
// question; the helper's pipe is a real server that takes the tool's messages; the
// configured servers refuse connections. The user's state file must stay inside the configuration
// folder whatever the record says.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "HTTPConnection.h"
#include "IToolUi.h"
#include "NamedPipeCommandType.h"
#include "SkeinConfiguration.h"
#include "SkeinParser.h"
#include "StringConvert.h"
#include "ToolManager.h"
#include "ToolMessage.h"
#include "os/FramePipeServer.h"

namespace {

namespace fs = std::filesystem;

class DecliningUi : public IToolUi {
public:
    void SetIdle(bool idle) override { m_idle = idle; }
    bool IsIdle() const override { return m_idle; }
    void SetProgress(int, int) override {}
    void CloseProgress() override {}
    void CloseAll() override {}
    void SelectLanguage(int32_t) override {}
    bool Post(uint32_t, uintptr_t, intptr_t) override { return true; }
    int64_t AskAgreement() override { return kAgreementNo; }
    void Quit(int) override {}

private:
    bool m_idle = true;
};

// Private runtime and configuration folders, a small log folder, and the helper's end of the pipe.
class ToolEnvironment {
public:
    ToolEnvironment() {
        const fs::path root = fuzz::Scratch().Path();
        for (const char* name : {"run", "config/Skein", "logs"}) {
            fs::create_directories(root / name);
        }
        fs::permissions(root / "run", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        std::ofstream(root / "logs" / "host.log") << "a log line\n";
        m_configDir = root / "config" / "Skein";
        m_logDir = root / "logs";
        HTTPClient::HTTPConnection::GlobalInit();
        SkeinConfiguration::SetLocalDirectory(m_configDir.wstring());
        // Nothing listens on port 1: uploads and reports fail at once.
        SkeinConfiguration::SetServerBaseUrl("http://127.0.0.1:1");
        fuzz::Check(m_helper.Start(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper"),
                                   [](const char*, size_t) {}),
                    "the helper's pipe is served");
    }
    const fs::path& ConfigDir() const { return m_configDir; }
    const fs::path& LogDir() const { return m_logDir; }

private:
    fs::path m_configDir;
    fs::path m_logDir;
    os::FramePipeServer m_helper;
};

std::string Frame(const uint8_t* data, size_t size) {
    std::string frame(16, '\0');
    frame[0] = static_cast<char>(StartupInfo);
    for (int i = 0; i < 4; ++i) {
        frame[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(data), size);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ToolEnvironment environment;
    const std::string frame = Frame(data, size);
    Json::Value record = SkeinParser::ParseNamedPipeDataToJson(frame.c_str());
    // What would reach beyond this machine or pack more than a small folder is pinned: the folder the
    // tool packs, and the proxy (its port 1 refuses at once).
    if (record.isObject() && record.isMember("logDir")) {
        record["logDir"] = environment.LogDir().string();
    }
    if (record.isObject() && record.isMember("proxyHost")) {
        record["proxyHost"] = "127.0.0.1";
        record["proxyPort"] = 1;
    }
    DecliningUi ui;
    ToolManager manager(ui);
    manager.Initialize();
    manager.OnStartupInfo(record);
    manager.Stop();
    // A record the tool refused leaves the state unnamed; a named one lies in the configuration folder.
    if (!manager.GetState().GetFileName().empty()) {
        const fs::path statePath(WStringToString(manager.GetState().GetPath()));
        fuzz::Check(statePath.lexically_normal().parent_path() == environment.ConfigDir(),
                    "the state file stays in the configuration folder");
    }
    return 0;
}
