/*
 * Keeps one process-wide Values record behind a mutex. Apply and Update check a candidate with
 * IsValid before storing it, Current hands out a copy under the lock, and Reset restores the
 * defaults.
 */
#include "HttpSettings.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

namespace {

// Built on first use, so the record exists before any caller reads it.
std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

HttpSettings::Values& Stored() {
    static HttpSettings::Values values;
    return values;
}

// The CA file is read again only when it is new: a change of another setting must not fail because the
// file that was accepted earlier has gone since.
bool IsValid(const HttpSettings::Values& values, bool newCaFile) {
    for (const auto& suffix : values.trustedDomainSuffixes) {
        if (suffix.empty()) return false;
    }
    for (int wait : values.retryWaitsMs) {
        if (wait < 0) return false;
    }
    if (values.decorateTakeOverSeconds < 0 || values.stallSeconds < 1) return false;
    if (newCaFile && !values.caFile.empty()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(values.caFile, error)) return false;
        if (!std::ifstream(values.caFile).good()) return false;
    }
    return true;
}

}  // namespace

bool HttpSettings::Apply(const Values& values) {
    // Checked before locking, so the CA file's disk reads never hold up Current on other threads.
    if (!IsValid(values, true)) return false;
    std::lock_guard lock(SettingsMutex());
    Stored() = values;
    return true;
}

bool HttpSettings::Update(const std::function<void(Values&)>& change) {
    // The change runs with the mutex held, so it must not call back into HttpSettings; the lock is
    // not recursive.
    std::lock_guard lock(SettingsMutex());
    Values values = Stored();
    change(values);
    if (!IsValid(values, values.caFile != Stored().caFile)) return false;
    Stored() = std::move(values);
    return true;
}

HttpSettings::Values HttpSettings::Current() {
    std::lock_guard lock(SettingsMutex());
    return Stored();
}

void HttpSettings::Reset() {
    std::lock_guard lock(SettingsMutex());
    Stored() = Values{};
}
