#include "SkeinUser.h"

#include "ISkeinHelperProvider.h"
#include "os/Utf8.h"

// The host's code throws what it likes; nothing may unwind into the helper's worker.
void SkeinUser::InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) {
    ISkeinHelperProvider* provider = m_provider.load();
    if (provider == nullptr) {
        return;
    }
    try {
        if (os::ToUtf8(userId) != provider->GetUserNo()) {
            return;
        }
        provider->HandleSetting("setting: sendLog:" + os::ToUtf8(logUrl));
    } catch (...) {
    }
}

void SkeinUser::KillApp() {
    ISkeinHelperProvider* provider = m_provider.load();
    if (provider == nullptr) {
        return;
    }
    try {
        provider->KillApp();
    } catch (...) {
    }
}
