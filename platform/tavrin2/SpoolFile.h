#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin2 {

// The append-only spool file "events.jsonl" in a folder. Opened on the first append (the folder
// is created then), and reopened on a later append after a failure. Used by one thread only.
class SpoolFile {
public:
    explicit SpoolFile(std::filesystem::path folder);

    // Appends whole lines (each ending in '\n'); false when the file could not take them.
    bool Append(const std::string& lines);

private:
    bool Open();

    std::filesystem::path m_folder;
    std::ofstream m_stream;
};

}  // namespace tavrin2
