#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder of one test's own (mode 0700) under the system's temporary folder ($TMPDIR, else
// /tmp), named `prefix` plus a random part, removed with everything in it when the object goes. A
// folder that cannot be made ends the program: no test can go on without it.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "kestrel-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::wstring WPath() const { return m_path.wstring(); }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }
    // The folder `name` below this one, made with its parents.
    std::filesystem::path Make(std::string_view name) const;

private:
    std::filesystem::path m_path;
};

}  // namespace testsupport
