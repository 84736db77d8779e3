#pragma once

#include <Poco/SharedLibrary.h>

#include <atomic>
#include <memory>
#include <string>

namespace Skein {
class SkeinInitialConfiguration;
class UserDelegate;
}  // namespace Skein

// The utilities library and the helper library, loaded by absolute path from one folder. The
// helper's functions are looked up on first use. When either library failed to load, every call
// does nothing and returns an empty result. Safe to call from several threads.
class SkeinHelperLibrary {
public:
    // skeinFolder: UTF-8 path of the folder that holds both libraries.
    explicit SkeinHelperLibrary(const std::string& skeinFolder);
    SkeinHelperLibrary(const SkeinHelperLibrary&) = delete;
    SkeinHelperLibrary& operator=(const SkeinHelperLibrary&) = delete;
    // Unloads the helper, then the utilities library.
    ~SkeinHelperLibrary();

    bool IsLoaded() const { return m_loaded; }

    bool Initialize(const Skein::SkeinInitialConfiguration& configuration);
    void SetUserDelegate(std::shared_ptr<Skein::UserDelegate> delegate);
    bool ParseMessage(const std::wstring& message);
    std::wstring GetDeviceID();
    std::wstring GetTicketID(const std::wstring& userNo);

private:
    // The helper's address of `symbol`, cached in `slot`; null when it cannot be found.
    void* Resolve(const char* symbol, std::atomic<void*>& slot);

    Poco::SharedLibrary m_utilities;
    Poco::SharedLibrary m_helper;
    bool m_loaded = false;
    std::atomic<void*> m_initialize{nullptr};
    std::atomic<void*> m_setUserDelegate{nullptr};
    std::atomic<void*> m_parseMessage{nullptr};
    std::atomic<void*> m_getDeviceId{nullptr};
    std::atomic<void*> m_getTicketId{nullptr};
};
