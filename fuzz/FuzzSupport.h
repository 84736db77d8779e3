#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "testing/TempFolder.h"

// Shared pieces of the fuzz targets: a scratch folder for parsers that only read files, and a check
// that turns a broken promise of a parser into a finding (libFuzzer keeps the input that aborted).
namespace fuzz {

// One folder per fuzzing process, removed at its normal end.
inline const testsupport::TempFolder& Scratch() {
    static const testsupport::TempFolder folder{"kestrel-fuzz"};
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

// True when everything under `sandbox` lies inside `target`, but for the folders that lead to `target`
// and the paths in `keep` (the archive itself): an unpack into `target` stayed where it belongs.
inline bool OnlyInside(const std::filesystem::path& sandbox, const std::filesystem::path& target,
                       std::initializer_list<std::filesystem::path> keep) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::recursive_directory_iterator it(sandbox, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        const bool leadsToTarget = *target.lexically_relative(path).begin() != "..";
        if (leadsToTarget || std::find(keep.begin(), keep.end(), path) != keep.end()) {
            continue;
        }
        if (*path.lexically_relative(target).begin() == "..") {
            return false;
        }
    }
    return !error;
}

}  // namespace fuzz
