#include "HttpSettings.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

HttpSettings::Values& Stored() {
    static HttpSettings::Values values;
    return values;
}

}  // namespace

bool HttpSettings::Apply(const Values& values) {
    for (const auto& suffix : values.trustedDomainSuffixes) {
        if (suffix.empty()) return false;
    }
    for (int wait : values.retryWaitsMs) {
        if (wait < 0) return false;
    }
    if (values.decorateTakeOverSeconds < 0 || values.stallSeconds < 1) return false;
    if (!values.caFile.empty()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(values.caFile, error)) return false;
        if (!std::ifstream(values.caFile).good()) return false;
    }
    std::lock_guard lock(SettingsMutex());
    Stored() = values;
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
