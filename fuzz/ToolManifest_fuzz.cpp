// The tool's package manifest as the tool parses it after a fetch, and the decisions taken from it:
// which component names may be copied (a name taken as safe must stay inside the installation folder
// once joined to it, as the copy joins it) and which versions are newer (a strict order).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "StringConvert.h"
#include "ToolUpdater.h"

namespace {

void CheckName(const std::wstring& name) {
    if (!ToolUpdater::IsSafeComponentName(name)) {
        return;
    }
    const std::filesystem::path install = "/opt/kestrel/Skein";
    const std::string joined = WStringToString(install.wstring() + L"/" + name);
    fuzz::Check(joined.find('\0') == std::string::npos, "a safe name holds no NUL once converted");
    const std::filesystem::path relative =
        std::filesystem::path(joined).lexically_normal().lexically_relative(install);
    fuzz::Check(!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".",
                "a safe name stays inside the installation folder");
}

void CheckOrder(const std::wstring& a, const std::wstring& b) {
    fuzz::Check(!ToolUpdater::IsNewer(a, a), "no version is newer than itself");
    fuzz::Check(!(ToolUpdater::IsNewer(a, b) && ToolUpdater::IsNewer(b, a)), "newer is one way only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ToolManifest manifest =
        ToolUpdater::ParseManifest(std::string(reinterpret_cast<const char*>(data), size));
    CheckOrder(manifest.version, L"1.0.0.1");
    for (const ToolComponent& component : manifest.components) {
        CheckName(component.name);
        CheckOrder(component.version, manifest.version);
    }
    return 0;
}
