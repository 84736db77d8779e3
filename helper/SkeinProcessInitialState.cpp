#include "SkeinProcessInitialState.h"

#include <memory>
#include <string>
#include <vector>

#include "CSingleton.h"
#include "ProcessUtil.h"
#include "SkeinProcessManager.h"
#include "SkeinProcessStateFactory.h"
#include "StringConvert.h"
#include "os/Process.h"

namespace Skein {

namespace {

constexpr wchar_t kToolName[] = L"Skeinery";

}  // namespace

bool SkeinProcessInitialState::Start(void*, ProcessInformation& information, const std::wstring& rootDir,
                                     const std::wstring& configDir) {
    SkeinProcessManager* manager = CSingleton<SkeinProcessManager>::Instance();
    const std::wstring folder = rootDir.empty() ? ProcessUtil::GetModuleDirectory() : rootDir;
    const std::string path = WStringToString(folder + L"/" + kToolName);

    // Only the tool of this installation counts: a tool of the same name elsewhere is not ours. A tool
    // whose program file has been replaced is the one that has just updated itself and is ending: the
    // updated tool is started beside it.
    std::vector<int> running = os::Process::FindByPath(path);
    std::erase_if(running, [](int pid) { return os::Process::RunsReplacedProgram(pid); });
    if (!running.empty()) {
        auto process = std::make_shared<os::Process>(os::Process::Open(running.front()));
        if (process->IsValid()) {
            information.process = std::move(process);
            information.processId = running.front();
            manager->ProcessStarted();
            return true;
        }
    }

    manager->ChangeState(SkeinProcessStateFactory::GetStartingState());
    std::vector<std::string> args;
    if (!configDir.empty()) {
        // One argv element per option: the folder may hold '/' and spaces.
        args.push_back("/Config=" + WStringToString(configDir));
    }
    auto process = std::make_shared<os::Process>(os::Process::Spawn(path, args));
    if (process->IsValid()) {
        // The tool outlives the helper (host exit, controller unload) and ends by its own watch on
        // this process, finishing what it was doing; the exit watchers reap it while the helper lives.
        process->Release();
        information.process = std::move(process);
        information.processId = information.process->Pid();
        // Watched from the launch on: a tool that dies before it reports ToolStarted must not leave
        // the manager starting for good.
        manager->StartExitWatcher();
        return true;
    }
    manager->ProcessTerminated();
    manager->ChangeState(SkeinProcessStateFactory::GetTerminatedState());
    information = ProcessInformation();
    return false;
}

}  // namespace Skein
