#!/usr/bin/env python3
"""Writes the firmware trees the firmware-table tests read.

smbios3/: an SMBIOS 3.2 entry point and a DMI table with a BIOS structure, a System Information
structure whose UUID bytes are 00 11 22 .. FF, and the end marker; plus etc/machine-id.
smbios2/: an SMBIOS 2.8 entry point over the same table.
bad/: no firmware table, and a machine-id that is not 32 hexadecimal digits.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(path, data):
    full = os.path.join(here, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def structure(kind, handle, formatted, strings):
    body = bytes([kind, 4 + len(formatted)]) + struct.pack("<H", handle) + formatted
    tail = b"".join(s + b"\0" for s in strings) + b"\0" if strings else b"\0\0"
    return body + tail


bios = structure(0, 0x0000, bytes([1, 2, 0x00, 0xE0, 3, 0x7F]) + bytes(12), [b"Vendor", b"1.0", b"01/01/2024"])
uuid = bytes(range(0x00, 0x100, 0x11))
system = structure(1, 0x0001, bytes([1, 2, 0, 3]) + uuid + bytes([6, 0, 0]), [b"Maker", b"Model"])
end = structure(127, 0x0002, b"", [])
table = bios + system + end

entry3 = b"_SM3_" + bytes([0, 0x18, 3, 2, 0, 1, 0]) + struct.pack("<IQ", len(table), 0x000F0000)
write("smbios3/sys/firmware/dmi/tables/smbios_entry_point", entry3)
write("smbios3/sys/firmware/dmi/tables/DMI", table)
write("smbios3/etc/machine-id", b"0123456789abcdef0123456789abcdef\n")

entry2 = (b"_SM_" + bytes([0, 0x1F, 2, 8]) + struct.pack("<H", 0x100) + bytes([0]) + bytes(5)
          + b"_DMI_" + bytes([0]) + struct.pack("<HIH", len(table), 0x000F0000, 3) + bytes([0x28]))
write("smbios2/sys/firmware/dmi/tables/smbios_entry_point", entry2)
write("smbios2/sys/firmware/dmi/tables/DMI", table)

write("bad/etc/machine-id", b"not-a-machine-id\n")
