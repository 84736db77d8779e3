/*
 * Creates a folder with a random name under the system temp folder, retrying until
 * create_directory makes a new one. The destructor removes the folder recursively and ignores
 * errors.
 */
#include "support/TempDir.h"

#include <random>
#include <system_error>

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        m_path = base / ("skeinery-test-" + std::to_string(random()) + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(m_path, error)) {
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, error);
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}
