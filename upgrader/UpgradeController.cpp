/*
 * Forwards each controller operation to one CUpdateManager, by default the GetIns singleton; the
 * manager is held by reference and never owned.
 */
#include "UpgradeController.h"

UpgradeController::UpgradeController() : UpgradeController(CUpdateManager::GetIns()) {}

UpgradeController::UpgradeController(CUpdateManager& manager) : m_manager(manager) {
    // Client settings are applied once here, so every later call reaches a manager that is already
    // configured.
    m_manager.ApplyClientSettings();
}

bool UpgradeController::StartUpgrade() { return m_manager.Start(); }

void UpgradeController::CancelUpgrade() { m_manager.Cancel(); }

bool UpgradeController::LaunchHostClient() { return m_manager.LaunchHostClient(); }

void UpgradeController::SetProgressHandler(std::shared_ptr<IUpdateProgress> progress) {
    m_manager.SetProgressHandler(std::move(progress));
}

UpdatePolicy UpgradeController::GetUpdatePolicy() { return m_manager.GetUpdatePolicy(); }

ManagerState UpgradeController::GetState() { return m_manager.GetState(); }
