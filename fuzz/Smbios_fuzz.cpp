// The raw SMBIOS table as the helper walks it for the system UUID that becomes the device id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SmbiosDeviceId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> table(data, data + size);
    const std::wstring id = Skein::SmbiosDeviceId::FromRawTable(table);
    fuzz::Check(id.empty() || id.size() == 36, "a device id is 36 characters");
    return 0;
}
