#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PackageIdentity.h"

// The control file of a download that survives a restart: the package the kept bytes belong to and how
// many sections, from the first on, were verified and written. Sections are accepted strictly in order,
// so the verified ones are always a leading run; the last section is never recorded (its acceptance
// ends the download and the control file with it).
//
// The file is outside input when the next upgrader reads it: Parse accepts only the exact form Serialize
// writes and answers why anything else was refused. Both are pure functions of their arguments.
struct DownloadControl {
    static constexpr size_t kMaxBytes = size_t{16} << 20;

    PackageIdentity identity;
    int32_t verifiedSections = 0;

    std::string Serialize() const;
    // Nullopt for bytes that are not a control file of this form; `why` then says what is wrong.
    static std::optional<DownloadControl> Parse(std::string_view bytes, std::string& why);
};
