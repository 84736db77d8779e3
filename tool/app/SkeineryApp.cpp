#include "SkeineryApp.h"

#include <functional>
#include <utility>

#include "Asynchronous.h"
#include "FileHelper.h"
#include "LogUploader.h"
#include "SkeinConfiguration.h"

namespace {

// Runs its action when the UI thread ends: as the thread returns, and also when it calls exit(), in
// which case thread-local objects of the exiting thread end before any static object does.
class UiThreadEnd {
public:
    ~UiThreadEnd() {
        if (m_action) {
            std::exchange(m_action, nullptr)();
        }
    }
    void Set(std::function<void()> action) { m_action = std::move(action); }

private:
    std::function<void()> m_action;
};

UiThreadEnd& ThisThreadEnd() {
    thread_local UiThreadEnd end;
    return end;
}

}  // namespace

SkeineryApp::SkeineryApp()
    : m_loop(std::in_place), m_toolUi(m_uiManager, *m_loop), m_manager(m_toolUi), m_managerFilter(m_manager) {
    m_uiManager.SetFinishCallback([this] { m_manager.Finish(); });
    m_uiManager.InitDialogs();
    m_uiManager.SetIdle(true);
    ThisThreadEnd().Set([this] { ShutDown(false); });
}

SkeineryApp::~SkeineryApp() {
    ThisThreadEnd().Set(nullptr);
    ShutDown(true);
}

void SkeineryApp::Prepare() {
    m_manager.Initialize();
    m_loop->AddMessageFilter(&m_managerFilter);
    m_loop->AddMessageFilter(&m_uiManager);
}

int SkeineryApp::RunUpgrade(const std::wstring& installDir, const std::wstring& localCS,
                            os::NamedMutex instance) {
    Prepare();
    m_manager.StartUpgrade(installDir, localCS, std::move(instance));
    const int exitCode = m_loop->Run();
    ShutDown(true);
    return exitCode;
}

int SkeineryApp::Run(bool watchParent) {
    // Left over from an earlier self-update, and packages of the user's logs from a killed run: gone
    // before the helper hears of this tool, so that no command it sends can have its package removed.
    if (const std::wstring workDirectory = SkeinConfiguration::GetWorkDirectory(); !workDirectory.empty()) {
        FileHelper::DeleteDirectory(workDirectory + L"/upgrade", true);
        LogUploader::RemoveLeftovers(workDirectory + L"/temp");
    }
    Prepare();
    if (watchParent) {
        m_manager.StartParentWatch();
    }
    const int exitCode = m_loop->Run();
    ShutDown(true);
    return exitCode;
}

void SkeineryApp::ShutDown(bool destroyWindows) {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_loop->RemoveMessageFilter(&m_managerFilter);
    m_loop->RemoveMessageFilter(&m_uiManager);
    // No new jobs (listener stopped) and no delayed finish; then the worker's current job ends: the
    // cancel flag stops an upload, and a consent question still waiting is released once the UI
    // thread's queue closes.
    m_manager.Finish();
    m_manager.Stop();
    m_toolUi.DetachLoop();
    m_loop.reset();
    Asynchronous::Manager<Asynchronous::WorkerDefault>::Instance()->GetExecutor().Stop();
    if (destroyWindows) {
        m_uiManager.DestroyWindows();
    }
}
