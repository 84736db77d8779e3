#pragma once

#include <string>

#include "SkeinExport.h"

class SKEIN_API ZlibWrapper {
public:
    ZlibWrapper() = delete;

    // Unpacks the zip file `zipPath` into the folder `targetDir` (created when missing). An archive
    // with any entry that would land outside `targetDir` (absolute names, ".." components,
    // backslashes) is refused as a whole before anything is written. False when the archive cannot
    // be read, is refused, or any entry failed.
    static bool UnZip(const std::string& zipPath, const std::string& targetDir);
};
