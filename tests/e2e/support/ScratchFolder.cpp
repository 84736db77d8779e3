/*
 * Creates a uniquely named folder under the system temp directory via mkdtemp and deletes it
 * recursively on destruction.
 */
#include "ScratchFolder.h"

#include <cstdlib>
#include <vector>

ScratchFolder::ScratchFolder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // On failure the path stays empty and the destructor deletes nothing.
    if (mkdtemp(buffer.data())) m_path = buffer.data();
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}
