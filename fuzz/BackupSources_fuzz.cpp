// The backup source list (the parameter file's "downloadinfobackupurl", a JSON array) as the upgrader
// orders it: every source it keeps has both addresses and a non-negative priority, highest first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "RemoteUpdateInfo.h"
#include "UpgraderSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UpgraderSettings settings;
    settings.downloadInfoUrl = "https://primary.example/meta.json";
    settings.downloadUrl = "https://primary.example/app.exe";
    settings.downloadInfoBackupUrl.assign(reinterpret_cast<const char*>(data), size);
    RemoteUpdateInfo info(nullptr, settings);
    info.BuildSources();
    const auto& sources = info.Sources();
    fuzz::Check(!sources.empty(), "the primary source is kept");
    for (size_t i = 0; i < sources.size(); ++i) {
        fuzz::Check(!sources[i]->metaUrl.empty() && !sources[i]->appUrl.empty(),
                    "a source has both addresses");
        fuzz::Check(sources[i]->seq >= 0, "a source has a priority");
        fuzz::Check(i == 0 || sources[i - 1]->seq >= sources[i]->seq, "sources are in priority order");
    }
    return 0;
}
