#pragma once

#include "SkeinHelperConsumer.h"
#include "UserDelegate.h"

// The delegate the controller hands to the helper: turns the helper's callbacks into calls on the
// host's provider. Called on the helper's worker thread; the provider must accept calls from there.
// Without a provider every callback is dropped.
class SkeinUser : public Skein::UserDelegate, public SkeinHelperConsumer {
public:
    // Passes "setting: sendLog:" + logUrl to the provider, only when userId is the provider's
    // current user.
    void InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) override;
    void KillApp() override;
};
