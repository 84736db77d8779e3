#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Where the host stand-in takes its requests from, one line each: standard input, or a file that
// others append lines to (read from its start, then followed as it grows). Used by one thread.
class HostCommandSource {
public:
    // Reads standard input.
    HostCommandSource() = default;
    // Follows `file`; a file that does not exist yet is waited for.
    explicit HostCommandSource(std::filesystem::path file);

    // Blocks for the next whole line (without its line end). Nothing at the end of standard input;
    // a followed file never ends.
    std::optional<std::string> NextLine();

private:
    std::optional<std::filesystem::path> m_file;
    std::uintmax_t m_offset = 0;
    std::string m_pending;
};
