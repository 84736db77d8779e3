#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Forgeries of a signed PE file that keep every byte its image digest covers, so that only where the
// certificate table sits and what it holds tell them from the signed file. Each takes the bytes of a
// file signed with one certificate-table entry at its end and returns the forged bytes.
namespace forgeries {

inline uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    }
    return value;
}

inline uint16_t U16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                 static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

inline void SetU32(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

struct Layout {
    size_t securityEntry = 0;  // the certificate-table directory entry: offset, then size
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    uint32_t firstSectionData = 0;
};

inline Layout Read(const std::string& pe) {
    const size_t peOffset = U32(pe, 0x3c);
    const size_t optionalHeader = peOffset + 24;
    const bool pe32Plus = U16(pe, optionalHeader) == 0x20b;
    Layout layout;
    layout.securityEntry = optionalHeader + (pe32Plus ? 112 : 96) + 4 * 8;
    layout.tableOffset = U32(pe, layout.securityEntry);
    layout.tableSize = U32(pe, layout.securityEntry + 4);
    const size_t sections = optionalHeader + U16(pe, peOffset + 20);
    layout.firstSectionData = layout.tableOffset;
    for (size_t i = 0; i < U16(pe, peOffset + 6); ++i) {
        if (U32(pe, sections + 40 * i + 16) != 0) {
            layout.firstSectionData = std::min(layout.firstSectionData, U32(pe, sections + 40 * i + 20));
        }
    }
    return layout;
}

inline std::string WithTable(std::string pe, uint32_t offset, uint32_t size) {
    const Layout layout = Read(pe);
    SetU32(pe, layout.securityEntry, offset);
    SetU32(pe, layout.securityEntry + 4, size);
    return pe;
}

// The table moved over the section data, the signed section bytes after it as overlay. The loader maps
// the table's entry and then the bytes an attacker chose: here the signed ones with the fixed file
// version set to 9.9.9.9, as an old installer would be offered as a new one.
inline std::string MoveTableOverSections(const std::string& signedFile) {
    const Layout layout = Read(signedFile);
    const size_t begin = layout.firstSectionData;
    const size_t end = layout.tableOffset;
    const std::string entry = signedFile.substr(end, layout.tableSize);
    std::string mapped = signedFile.substr(begin, end - begin);
    const size_t fixedInfo = mapped.find(std::string("\xbd\x04\xef\xfe", 4), entry.size());
    if (fixedInfo != std::string::npos) {
        SetU32(mapped, fixedInfo + 8, 0x00090009);
        SetU32(mapped, fixedInfo + 12, 0x00090009);
    }
    std::string block = entry + (mapped.size() > entry.size() ? mapped.substr(entry.size()) : std::string());
    std::string forged = signedFile.substr(0, begin) + block + signedFile.substr(begin, end - begin);
    return WithTable(forged, static_cast<uint32_t>(begin), static_cast<uint32_t>(block.size()));
}

// Bytes appended after the table and the table's size grown over them; with `entryToo` the entry's
// length grows as well, so that the bytes sit inside the entry after its PKCS #7 structure.
inline std::string EnlargeTableOverAppendedBytes(const std::string& signedFile, bool entryToo) {
    const Layout layout = Read(signedFile);
    const std::string payload = "#!payload: not covered by any digest\n";
    std::string forged = signedFile + payload + std::string((8 - payload.size() % 8) % 8, '\n');
    const auto grown = static_cast<uint32_t>(forged.size() - signedFile.size());
    if (entryToo) {
        SetU32(forged, layout.tableOffset, U32(forged, layout.tableOffset) + grown);
    }
    return WithTable(forged, layout.tableOffset, layout.tableSize + grown);
}

// A second certificate entry after the first, carrying bytes of the attacker's.
inline std::string AddSecondEntry(const std::string& signedFile) {
    const Layout layout = Read(signedFile);
    std::string entry(8, '\0');
    const std::string payload = "#!payload in a second entry....\n";
    SetU32(entry, 0, static_cast<uint32_t>(8 + payload.size()));
    SetU32(entry, 4, 0x00020200);  // revision 2.0, PKCS #7 signed data
    const std::string forged = signedFile + entry + payload;
    return WithTable(forged, layout.tableOffset,
                     static_cast<uint32_t>(layout.tableSize + entry.size() + payload.size()));
}

// The signed file with bytes after its table, which stays where it was.
inline std::string AppendAfterTable(const std::string& signedFile) { return signedFile + "appended"; }

// Eight zero bytes more in the entry: zero, but as long as a whole entry header.
inline std::string PadEntryByEight(const std::string& signedFile) {
    const Layout layout = Read(signedFile);
    std::string forged = signedFile + std::string(8, '\0');
    SetU32(forged, layout.tableOffset, U32(forged, layout.tableOffset) + 8);
    return WithTable(forged, layout.tableOffset, layout.tableSize + 8);
}

// The table four bytes further on, the four bytes before it part of the file.
inline std::string MisalignTable(const std::string& signedFile) {
    const Layout layout = Read(signedFile);
    std::string forged = signedFile;
    forged.insert(layout.tableOffset, 4, '\0');
    return WithTable(forged, layout.tableOffset + 4, layout.tableSize);
}

}  // namespace forgeries
