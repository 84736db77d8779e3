#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/TempFolder.h"

// Shared pieces of the fuzz targets: a scratch folder for parsers that only read files, and a check
// that turns a broken promise of a parser into a finding (libFuzzer keeps the input that aborted).
namespace fuzz {

// One folder per fuzzing process, removed at its normal end.
inline const TempFolder& Scratch() {
    static const TempFolder folder;
    return folder;
}

// Replaces `path` with the bytes of one input.
inline void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Aborts (a finding) when `condition` fails: the parser broke a promise for this input.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
