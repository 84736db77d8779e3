#include "SpoolFile.h"

#include <system_error>
#include <utility>

namespace tavrin2 {
namespace {
constexpr char kSpoolName[] = "events.jsonl";
}

SpoolFile::SpoolFile(std::filesystem::path folder) : m_folder(std::move(folder)) {}

bool SpoolFile::Open() {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::create_directories(m_folder, error)) {
        fs::permissions(m_folder, fs::perms::owner_all, error);
    }
    const fs::path path = m_folder / kSpoolName;
    const bool existed = fs::exists(path, error);
    m_stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!m_stream.is_open()) return false;
    // The events name the user; keep them to the user.
    if (!existed) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, error);
    return true;
}

bool SpoolFile::Append(const std::string& lines) {
    if (!m_stream.is_open() && !Open()) return false;
    m_stream.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    m_stream.flush();
    if (m_stream.good()) return true;
    m_stream.close();
    m_stream.clear();
    return false;
}

}  // namespace tavrin2
