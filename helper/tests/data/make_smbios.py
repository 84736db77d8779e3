#!/usr/bin/env python3
"""Writes the raw SMBIOS table fixtures ('RSMB' layout: 8-byte header, then the structures)."""
import struct

UUID = bytes(range(0x00, 0x100, 0x11))  # 00 11 22 ... FF


def structure(kind, handle, formatted, strings):
    body = struct.pack('<BBH', kind, 4 + len(formatted), handle) + formatted
    text = b''.join(s + b'\0' for s in strings) or b'\0'
    return body + text + b'\0'


def bios():
    return structure(0, 0, bytes([1, 2, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]), [b'Vendor', b'1.0'])


def system(uuid, length=27):
    formatted = bytes([1, 2, 3]) + b'\0' + uuid + bytes([6, 4, 5])
    return structure(1, 1, formatted[:length - 4], [b'Maker', b'Model', b'1'])


def end():
    return structure(127, 0xFFFF, b'', [])


def table(structures, claimed=None):
    data = b''.join(structures)
    length = len(data) if claimed is None else claimed
    return struct.pack('<BBBBI', 0, 3, 4, 0, length) + data


FIXTURES = {
    'smbios_normal.bin': table([bios(), system(UUID), end()]),
    'smbios_all_ff.bin': table([bios(), system(b'\xff' * 16), end()]),
    'smbios_all_zero.bin': table([bios(), system(b'\0' * 16), end()]),
    'smbios_no_type1.bin': table([bios(), end()]),
    'smbios_short_type1.bin': table([bios(), system(UUID, length=24), end()]),
    # The header claims more than the buffer holds; the walk must stop at the real end.
    'smbios_truncated.bin': table([bios(), system(UUID)])[:40],
    'smbios_overlong_length.bin': table([bios()], claimed=0x10000),
}

for name, data in FIXTURES.items():
    with open(name, 'wb') as out:
        out.write(data)
