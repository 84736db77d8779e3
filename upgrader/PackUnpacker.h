#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Extracts an upgrader pack (a zip file) into a folder, keeping its folders and overwriting files of the
// same name, within bounds that a hostile pack cannot pass: at most kMaxEntries entries and kMaxTotalBytes
// written in all (counted on the bytes inflated, whatever the headers claim), nothing but regular files
// and folders, and no entry whose name leads out of the folder. Stateless; any thread; blocks for the
// whole extraction.
class PackUnpacker {
public:
    PackUnpacker() = delete;

    static constexpr uint64_t kMaxTotalBytes = uint64_t{512} << 20;
    static constexpr size_t kMaxEntries = 10000;

    // Why the pack could not be unpacked (what is written by then stays), or an empty text.
    static std::string Unpack(const std::string& packPath, const std::string& unpackFolder);
};
