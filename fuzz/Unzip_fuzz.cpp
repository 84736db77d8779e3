// A zip unpacked the way the tool unpacks a downloaded package: nothing it holds may land outside
// the target folder, whatever its entry names say. The target sits two levels down in a sandbox,
// so an entry that climbs out by one or two levels is seen there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "ZlibWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const fs::path sandbox = fuzz::Scratch() / "sandbox";
    const fs::path target = sandbox / "a" / "target";
    const fs::path zip = sandbox / "package.zip";
    std::error_code error;
    fs::remove_all(sandbox, error);
    fs::create_directories(sandbox, error);
    fuzz::WriteInput(zip.string(), data, size);
    ZlibWrapper::UnZip(zip.string(), target.string());
    fuzz::Check(fuzz::OnlyInside(sandbox, target, {zip}), "nothing lands outside the target folder");
    return 0;
}
