#pragma once

#include <cstdint>
#include <memory>

#include "CUpdateManager.h"

class IUpdateProgress;

// What the entry sequence drives the update work through.
class IUpgradeController {
public:
    virtual ~IUpgradeController() = default;

    virtual bool StartUpgrade() = 0;
    virtual void CancelUpgrade() = 0;
    virtual bool LaunchHostClient() = 0;
    // Shared: the work may still report through the handler after the caller has let go of it.
    virtual void SetProgressHandler(std::shared_ptr<IUpdateProgress> progress) = 0;
    virtual UpdatePolicy GetUpdatePolicy() = 0;
    virtual ManagerState GetState() = 0;
};
