#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace os {

// The machine's SMBIOS table and the identity fallback for machines that expose none. The root folder
// (normally "/") is injectable so tests can read a prepared tree. Stateless; safe from any thread.
class FirmwareTable {
public:
    // Largest DMI table read; larger files are refused.
    static constexpr size_t kMaxTableSize = 16u * 1024u * 1024u;

    explicit FirmwareTable(std::string rootFolder = "/") : m_root(std::move(rootFolder)) {}

    // The raw SMBIOS data in the 'RSMB' layout: byte 0 "used 2.0 calling method" (0), byte 1 major
    // version, byte 2 minor version, byte 3 DMI revision, bytes 4..7 table length (little-endian), then
    // the structure table itself. Built from sys/firmware/dmi/tables/{smbios_entry_point,DMI}. Nullopt
    // when the firmware exposes no table, the entry point is not understood, or the table is not readable
    // by every user (stock kernels let only root read it): the device id must be the same whether the
    // host runs as root or as a user, so a table that only root can read never decides it.
    std::optional<std::vector<uint8_t>> ReadRawSmbios() const;

    // The device id for a machine without a firmware table: etc/machine-id (else
    // var/lib/dbus/machine-id), 32 hexadecimal digits, written as 8-4-4-4-12 in upper case. Nullopt when
    // neither holds a well-formed id.
    std::optional<std::wstring> MachineIdDeviceId() const;

private:
    std::string m_root;
};

}  // namespace os
