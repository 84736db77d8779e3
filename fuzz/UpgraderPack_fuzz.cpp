// The upgrader pack as the upgrader unpacks it before it replaces itself: whatever the entry names say,
// nothing may land outside the unpack folder. The folder sits two levels down in a sandbox, so an entry
// that climbs out by one or two levels is seen there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "InstallStep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const fs::path sandbox = fuzz::Scratch() / "sandbox";
    const fs::path target = sandbox / "a" / "NewUpdaterFiles";
    const fs::path pack = sandbox / "NewUpgrader.zip";
    std::error_code error;
    fs::remove_all(sandbox, error);
    fs::create_directories(sandbox, error);
    fuzz::WriteInput(pack.string(), data, size);
    std::ostringstream out;
    InstallStep step(
        nullptr, [](int, std::string_view) {}, [](bool) {}, out);
    step.UnpackUpdaterPack(pack.string(), target.string());
    fuzz::Check(fuzz::OnlyInside(sandbox, target, {pack}), "nothing lands outside the unpack folder");
    return 0;
}
