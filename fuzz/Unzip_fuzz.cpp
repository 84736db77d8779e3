// A zip unpacked the way the tool unpacks a downloaded package: nothing it holds may land outside
// the target folder, whatever its entry names say. The target sits two levels down in a sandbox,
// so an entry that climbs out by one or two levels is seen there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "ZlibWrapper.h"

namespace {

namespace fs = std::filesystem;

// Everything in `sandbox` except the zip and the target folder's own contents.
bool OnlyExpectedEntries(const fs::path& sandbox, const fs::path& target, const fs::path& zip) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(sandbox, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (path == zip || path == target.parent_path() || path == target) {
            continue;
        }
        const auto relative = path.lexically_relative(target);
        if (relative.empty() || *relative.begin() == "..") {
            return false;
        }
    }
    return !error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path sandbox = fs::path(fuzz::Scratch().Path()) / "sandbox";
    const fs::path target = sandbox / "a" / "target";
    const fs::path zip = sandbox / "package.zip";
    std::error_code error;
    fs::remove_all(sandbox, error);
    fs::create_directories(sandbox, error);
    fuzz::WriteInput(zip.string(), data, size);
    ZlibWrapper::UnZip(zip.string(), target.string());
    fuzz::Check(OnlyExpectedEntries(sandbox, target, zip), "nothing lands outside the target folder");
    return 0;
}
