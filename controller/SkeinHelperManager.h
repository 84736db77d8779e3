#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "SkeinControllerExport.h"
#include "SkeinHelperConsumer.h"

namespace Skein {
class SkeinInitialConfiguration;
}
class SkeinUser;
class SkeinHelperLibrary;

// The host client's entry to log collection. The one instance (GetIns) loads the utilities library
// and the helper library from the "Skein" folder beside the host executable. When either cannot be
// loaded, every operation does nothing and returns an empty result.
//
// Expected order: GetIns(), SetSkeinHelperProvider(provider), Init(), then HandleMQTT for each pushed
// collection message and HandleGETCommand for a poll. Init may be called again when the user or the
// cookie changes. The provider's HandleSetting and KillApp are called on the helper's worker thread.
// Every operation may be called from any thread, also at the same time: Init and
// SetSkeinHelperProvider take turns, and each Init hands the helper one whole record, filled from one
// provider. The provider's getters run inside that turn, so they must not call Init or
// SetSkeinHelperProvider themselves. Failures show only as false or empty results.
class SKEIN_CONTROLLER_API SkeinHelperManager : public SkeinHelperConsumer {
public:
    static SkeinHelperManager& GetIns();

    SkeinHelperManager(const SkeinHelperManager&) = delete;
    SkeinHelperManager& operator=(const SkeinHelperManager&) = delete;

    // Stores the provider and hands it on to the helper's user delegate.
    void SetSkeinHelperProvider(ISkeinHelperProvider* provider) override;
    ~SkeinHelperManager() override;

    // Fills the helper's configuration from the provider and initialises the helper. Without a
    // provider or without the libraries it does nothing.
    void Init() const;
    // Asks the helper to poll the command server (the poll runs on the helper's worker thread). The
    // result is the helper's answer for an empty message, which is false even when the poll was queued;
    // the poll's outcome is never reported.
    bool HandleGETCommand() const;
    // Hands a pushed message to the helper; true when a command job was queued.
    bool HandleMQTT(const std::wstring& message) const;
    std::wstring GetDeviceID() const;
    std::wstring GetTicketID(const std::wstring& userNo) const;
    // Puts the text on the display's clipboard as UTF-8; true when the clipboard accepted it.
    bool CopyToClipboard(const std::wstring& text) const;

private:
    SkeinHelperManager();

    // One Init or SetSkeinHelperProvider at a time; guards the configuration record's fields.
    mutable std::mutex m_initMutex;
    std::shared_ptr<Skein::SkeinInitialConfiguration> m_configuration;
    std::shared_ptr<SkeinUser> m_user;
    std::unique_ptr<SkeinHelperLibrary> m_library;
};
