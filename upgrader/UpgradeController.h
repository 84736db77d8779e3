#pragma once

#include "IUpgradeController.h"

// The facade of the update work: every operation goes to the CUpdateManager singleton. Constructing it
// creates the singleton and applies the HTTP client settings. Used from the main thread.
class UpgradeController : public IUpgradeController {
public:
    UpgradeController();
    explicit UpgradeController(CUpdateManager& manager);  // not owned; outlives this object
    ~UpgradeController() override = default;

    bool StartUpgrade() override;
    void CancelUpgrade() override;
    bool LaunchHostClient() override;
    void SetProgressHandler(std::shared_ptr<IUpdateProgress> progress) override;
    UpdatePolicy GetUpdatePolicy() override;
    ManagerState GetState() override;

private:
    CUpdateManager& m_manager;
};
