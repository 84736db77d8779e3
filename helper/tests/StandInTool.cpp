// A stand-in for the collection tool "Skeinery", for tests of the helper and the controller. It
// speaks the real pipe frames and is steered by control files in its own folder:
//   hold        wait for "go" before reporting ToolStarted
//   go          see "hold"
//   exit        end now (renamed to exit.done when taken)
//   upload      send its content as an UploadCompleted payload (renamed to upload.done)
//   kill-host   send KillHostApp (renamed to kill-host.done)
//   updated     end as a tool that has just updated itself: stop listening, send RequestStartupInfo
//               with its process id, end half a second later (renamed to updated.done)
// It writes, into the same folder:
//   launches    one line per start: its process id
//   args-<n>    its arguments, one per line, for the n-th start
//   record-<n>  the payload of the n-th StartupInfo frame received in this folder (written whole,
//               then renamed)
//   finished    written when its parent process has ended, as the tool's parent watch finishes and
//               saves its state; it ends right after (its content: its process id)
// It ends by itself after a minute, so a test that fails half-way leaves nothing running for long.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CCommAgentRequest.h"
#include "IAgentReqEvent.h"
#include "NamedPipeCommandType.h"
#include "ProcessUtil.h"
#include "SkeinConfiguration.h"
#include "SkeinParser.h"
#include "os/Process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

class ToolSender : public CCommAgentRequest {
public:
    ToolSender() : CCommAgentRequest(2, L"\\\\.\\Pipe\\SkeinHelper") {}
};

void WriteWhole(const fs::path& path, const std::string& content) {
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        out << content;
    }
    fs::rename(partial, path);
}

class RecordListener : public IAgentReqEvent {
public:
    // Numbering goes on from the records of earlier starts in the same folder.
    explicit RecordListener(fs::path folder) : m_folder(std::move(folder)) {
        std::error_code error;
        while (fs::exists(m_folder / ("record-" + std::to_string(m_records + 1)), error)) {
            ++m_records;
        }
    }
    ~RecordListener() override { StopListenOnNamedPipe(); }

    void HandleNamedPipeMessage(uint32_t type, const char* data) override {
        if (type != StartupInfo) {
            return;
        }
        const int number = ++m_records;
        WriteWhole(m_folder / ("record-" + std::to_string(number)),
                   SkeinParser::ParseNamedPipeDataToString(data));
    }

private:
    fs::path m_folder;
    std::atomic<int> m_records{0};
};

// Takes a control file: true when it was there (it is renamed so that it acts once).
bool Take(const fs::path& folder, const std::string& name, std::string* content = nullptr) {
    std::error_code error;
    const fs::path path = folder / name;
    if (!fs::exists(path, error)) {
        return false;
    }
    if (content != nullptr) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        *content = text.str();
    }
    fs::rename(path, folder / (name + ".done"), error);
    return true;
}

int CountLines(const fs::path& path) {
    std::ifstream in(path);
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const fs::path folder = fs::path(ProcessUtil::GetExecutableDirectory());
        const int launch = CountLines(folder / "launches") + 1;
        {
            std::ofstream launches(folder / "launches", std::ios::app);
            launches << os::Process::CurrentId() << "\n";
        }
        {
            std::ostringstream args;
            for (int i = 1; i < argc; ++i) {
                args << argv[i] << "\n";
            }
            WriteWhole(folder / ("args-" + std::to_string(launch)), args.str());
        }

        RecordListener listener(folder);
        if (!listener.StartListenOnNamedPipe(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\Skein"))) {
            return 3;
        }
        ToolSender sender;
        os::Process parent = os::Process::Open(os::Process::ParentId());
        const auto deadline = std::chrono::steady_clock::now() + kLifetime;
        bool reported = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Take(folder, "exit")) {
                return 0;
            }
            if (!parent.IsValid() || parent.Wait(0)) {
                WriteWhole(folder / "finished", std::to_string(os::Process::CurrentId()));
                return 0;
            }
            if (Take(folder, "updated")) {
                listener.StopListenOnNamedPipe();
                sender.Send(RequestStartupInfo, std::to_string(os::Process::CurrentId()));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return 0;
            }
            std::error_code error;
            if (!reported && (!fs::exists(folder / "hold", error) || fs::exists(folder / "go", error))) {
                sender.Send(ToolStarted, std::string());
                reported = true;
            }
            std::string payload;
            if (Take(folder, "upload", &payload)) {
                sender.Send(UploadCompleted, payload);
            }
            if (Take(folder, "kill-host")) {
                sender.Send(KillHostApp, std::string());
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        return 0;
    } catch (...) {
        return 4;
    }
}
