// The version stamp of a file as the upgrader reads it from an installer: the ELF note of our own
// binaries or the version resource of a PE file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "os/VersionReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::Scratch() / "installer";
    fuzz::WriteInput(path, data, size);
    if (const auto versions = os::VersionReader::Read(path)) {
        os::VersionReader::ToString(versions->file);
        os::VersionReader::ToString(versions->product);
    }
    return 0;
}
