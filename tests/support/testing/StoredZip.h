#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Builds a zip archive (entries stored, not compressed) with exactly the given entry names, as any
// zip tool would write them: a name ending in '/' is a folder. Names are taken as they are, so a
// test can also make archives that try to leave their folder.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace testsupport
