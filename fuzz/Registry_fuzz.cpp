// "registry.json" as the upgrader reads the host's values from it, and as a write keeps what it holds.
// A value written must read back, and a value another writer left must survive the write.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "os/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "registry.json";
    fuzz::WriteInput(path, data, size);
    const os::Registry registry(path);
    constexpr auto kUser = os::RegistryHive::CurrentUser;
    const auto before = registry.ReadString(kUser, L"SOFTWARE\\Pinemark\\Moonfield", L"Version");
    registry.ReadString(os::RegistryHive::LocalMachine, L"SOFTWARE\\Pinemark\\Moonfield", L"InstallPath");

    fuzz::Check(registry.WriteString(kUser, L"SOFTWARE\\Pinemark\\Moonfield", L"Probe", L"1.2.3.4"),
                "a value writes over any file");
    fuzz::Check(registry.ReadString(kUser, L"SOFTWARE\\Pinemark\\Moonfield", L"Probe") == L"1.2.3.4",
                "the written value reads back");
    fuzz::Check(registry.ReadString(kUser, L"SOFTWARE\\Pinemark\\Moonfield", L"Version") == before,
                "the other values survive the write");
    return 0;
}
