#include "SkeinUser.h"

#include "ISkeinHelperProvider.h"
#include "TextConversion.h"

// The host's code throws what it likes; nothing may unwind into the helper's worker.
void SkeinUser::InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) {
    if (m_provider == nullptr) {
        return;
    }
    try {
        if (ToUtf8(userId) != m_provider->GetUserNo()) {
            return;
        }
        m_provider->HandleSetting("setting: sendLog:" + ToUtf8(logUrl));
    } catch (...) {
    }
}

void SkeinUser::KillApp() {
    if (m_provider == nullptr) {
        return;
    }
    try {
        m_provider->KillApp();
    } catch (...) {
    }
}
