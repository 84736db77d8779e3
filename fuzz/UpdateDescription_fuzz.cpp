// The remote update description as the upgrader parses it after a fetch, and the decisions taken from
// it: the update policy for a few installed versions and the walk through its fragments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "HostLogReader.h"
#include "RemoteUpdateInfo.h"
#include "UpgraderSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HostLogReader host;
    UpgraderSettings settings;
    settings.version = L"1.0.0.1";
    RemoteUpdateInfo info(nullptr, settings);
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (info.Parse(body) != RemoteUpdateInfo::kLoaded) {
        return 0;
    }
    for (const char* installed : {"1.0.0.1", "0.9", "", "2147483648.-1.x.5"}) {
        info.DecidePolicy(installed);
    }
    const size_t fragments = info.Fragments().size();
    size_t steps = 0;
    while (info.CurrentFragment() && steps <= fragments) {
        info.AdvanceFragment();
        ++steps;
    }
    fuzz::Check(steps == fragments, "every fragment is visited once");
    return 0;
}
