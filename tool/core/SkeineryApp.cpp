#include "SkeineryApp.h"

#include "Asynchronous.h"
#include "FileHelper.h"
#include "SkeinConfiguration.h"

SkeineryApp::SkeineryApp()
    : m_loop(std::in_place), m_toolUi(m_uiManager, *m_loop), m_manager(m_toolUi), m_managerFilter(m_manager) {
    m_uiManager.SetFinishCallback([this] { m_manager.Finish(); });
    m_uiManager.InitDialogs();
    m_uiManager.SetIdle(true);
}

SkeineryApp::~SkeineryApp() { ShutDown(); }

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
    ShutDown();
    return exitCode;
}

int SkeineryApp::Run(bool watchParent) {
    Prepare();
    if (watchParent) {
        m_manager.StartParentWatch();
    }
    // Left over from an earlier self-update.
    FileHelper::DeleteDirectory(SkeinConfiguration::GetLocalDirectory() + L"/upgrade", true);
    const int exitCode = m_loop->Run();
    ShutDown();
    return exitCode;
}

void SkeineryApp::ShutDown() {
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
    m_uiManager.DestroyWindows();
}
