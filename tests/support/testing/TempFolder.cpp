/*
 * Makes a unique temporary folder with mkdtemp, hands out paths below it, and deletes the whole
 * tree when the object is destroyed.
 */
#include "testing/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

TempFolder::TempFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "no temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TempFolder::Make(std::string_view name) const {
    const std::filesystem::path folder = m_path / name;
    // An existing folder is accepted; other failures throw.
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace testsupport
