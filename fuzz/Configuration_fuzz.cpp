// "SkeinConfiguration.json" as the tool reads it (written by the helper, but a file anyone of the
// user's programs can change). What is read must write and read back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "SkeinConfiguration.h"
#include "StringConvert.h"

namespace {

struct Values {
    std::wstring brand, hostAppPath, service, serverType, appLang, hostAppName;
    std::string serverBaseUrl, storageBaseUrl, caFile;
    bool operator==(const Values&) const = default;
};

Values Current() {
    return {SkeinConfiguration::GetBrandName(),     SkeinConfiguration::GetHostAppPath(),
            SkeinConfiguration::GetServiceName(),   SkeinConfiguration::GetServerType(),
            SkeinConfiguration::GetAppLang(),       SkeinConfiguration::GetHostAppName(),
            SkeinConfiguration::GetServerBaseUrl(), SkeinConfiguration::GetStorageBaseUrl(),
            SkeinConfiguration::GetCaFile()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring directory = StringToWString(fuzz::Scratch().Path().string());
    fuzz::WriteInput(fuzz::Scratch() / "SkeinConfiguration.json", data, size);
    if (!SkeinConfiguration::ReadConfiguration(directory)) {
        return 0;
    }
    const Values read = Current();
    fuzz::Check(SkeinConfiguration::WriteConfiguration(directory), "a read configuration writes");
    fuzz::Check(SkeinConfiguration::ReadConfiguration(directory), "a written configuration reads");
    fuzz::Check(Current() == read, "the values survive a write and a read");
    return 0;
}
