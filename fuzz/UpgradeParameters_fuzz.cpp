// The upgrader's parameter file, as read from the path on its command line (and deleted after).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "UpgradeParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "parameters.json";
    fuzz::WriteInput(path, data, size);
    const UpgradeParameters parameters = UpgradeParameters::FromCommandLine({path});
    fuzz::Check(!std::filesystem::exists(path), "the parameter file is gone once read");
    (void)parameters;
    return 0;
}
