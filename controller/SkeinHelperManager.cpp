/*
 * Holds the single manager instance, which joins the host's provider to the helper library.
 * Construction loads the libraries and creates the configuration record and the user delegate only
 * when both loaded. From then on, a non-null m_configuration is the loaded flag that each
 * forwarding call checks. Init copies the provider's values into the shared record under
 * m_initMutex, registers the delegate and initialises the helper. The query and message calls
 * forward straight to the library without taking the lock.
 */
#include "SkeinHelperManager.h"

#include "ClipboardWriter.h"
#include "GetModuleDirectory.h"
#include "ISkeinHelperProvider.h"
#include "SkeinHelperLibrary.h"
#include "SkeinInitialConfiguration.h"
#include "SkeinUser.h"
#include "os/Utf8.h"

// A function-local static is built once, on the first call, even when several threads call at the
// same time.
SkeinHelperManager& SkeinHelperManager::GetIns() {
    static SkeinHelperManager instance;
    return instance;
}

SkeinHelperManager::SkeinHelperManager() {
    try {
        // With the executable in /opt/app, both libraries are looked for in /opt/app/Skein.
        m_library = std::make_unique<SkeinHelperLibrary>(os::ToUtf8(GetModuleDirectory()) + "/Skein");
        if (m_library->IsLoaded()) {
            m_configuration = std::make_shared<Skein::SkeinInitialConfiguration>();
            m_user = std::make_shared<SkeinUser>();
        }
    } catch (...) {
        // Any exception here leaves the record and the delegate empty, so every later call acts as
        // if the libraries were missing.
        m_configuration.reset();
        m_user.reset();
    }
}

SkeinHelperManager::~SkeinHelperManager() {
    // The libraries go last: the helper may still hold the user until it is unloaded.
    m_configuration.reset();
    m_user.reset();
    m_library.reset();
}

void SkeinHelperManager::SetSkeinHelperProvider(ISkeinHelperProvider* provider) {
    // The manager and the delegate must never be left with different providers by two callers.
    std::lock_guard lock(m_initMutex);
    // The base's pointer and the delegate's pointer are set inside one turn of the lock, so Init
    // never reads one provider while the delegate holds another.
    SkeinHelperConsumer::SetSkeinHelperProvider(provider);
    if (m_user) {
        m_user->SetSkeinHelperProvider(provider);
    }
}

void SkeinHelperManager::Init() const {
    // Two host threads filling the one record at once would tear its strings, and the helper could be
    // handed a record half from each.
    std::lock_guard lock(m_initMutex);
    // Read inside the lock, so the provider cannot be swapped during the fill below.
    ISkeinHelperProvider* provider = m_provider.load();
    if (provider == nullptr || !m_configuration || !m_user) {
        return;
    }
    try {
        Skein::SkeinInitialConfiguration& configuration = *m_configuration;
        configuration.userNo = provider->GetUserNo();
        configuration.cookie = provider->GetCookie();
        configuration.logDir = provider->GetLogDir();
        configuration.skeinRootDir = provider->GetSkeinRootDir();
        configuration.localDirectory = provider->GetConfigDir();
        configuration.service = static_cast<Skein::Service>(0);
        configuration.serviceAppPath = provider->GetServiceAppPath();
        configuration.brand = static_cast<Skein::Brand>(provider->GetBrand());
        configuration.serverType = static_cast<Skein::Server>(provider->GetServerType());
        configuration.userAgent = provider->GetUserAgent();
        configuration.deviceLanguage = provider->GetDeviceLanguage();
        configuration.appLang = static_cast<Skein::LanguageID>(provider->GetAppLang());
        // Passes a shared_ptr copy of m_user, so the helper shares ownership of the delegate; it
        // is registered again on each Init before Initialize.
        m_library->SetUserDelegate(m_user);
        // Initialize's result is not checked, so a failed initialisation is not reported to the
        // caller.
        m_library->Initialize(configuration);
    } catch (...) {
    }
}

bool SkeinHelperManager::HandleGETCommand() const {
    // m_configuration is tested instead of m_library because it exists only when both libraries
    // loaded.
    if (!m_configuration) {
        return false;
    }
    return m_library->ParseMessage(std::wstring());
}

bool SkeinHelperManager::HandleMQTT(const std::wstring& message) const {
    if (!m_configuration) {
        return false;
    }
    return m_library->ParseMessage(message);
}

std::wstring SkeinHelperManager::GetDeviceID() const {
    if (!m_configuration) {
        return {};
    }
    return m_library->GetDeviceID();
}

std::wstring SkeinHelperManager::GetTicketID(const std::wstring& userNo) const {
    if (!m_configuration) {
        return {};
    }
    return m_library->GetTicketID(userNo);
}

// Does not depend on the helper libraries, so it works even when they failed to load.
bool SkeinHelperManager::CopyToClipboard(const std::wstring& text) const {
    try {
        return ClipboardWriter::Write(os::ToUtf8(text));
    } catch (...) {
        return false;
    }
}
