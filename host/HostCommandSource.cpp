/*
 * Hands out request lines one at a time, either from standard input through getline or by
 * rereading a growing file from the byte offset already consumed and splitting what arrived at
 * '\n'.
 */
#include "HostCommandSource.h"

#include <fstream>
#include <iostream>
#include <thread>

HostCommandSource::HostCommandSource(std::filesystem::path file) : m_file(std::move(file)) {}

std::optional<std::string> HostCommandSource::NextLine() {
    if (!m_file) {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    }
    for (;;) {
        const auto end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            // Drops a trailing '\r' so lines written with CRLF ends come out the same as LF ones.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // The file is reopened on every pass, so a file that appears later is picked up. A missing
        // file or no new bytes waits 50 ms and tries again. A partial last line stays in m_pending
        // until its '\n' arrives.
        std::ifstream in(*m_file, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(m_offset));
            std::string more((std::istreambuf_iterator<char>(in)), {});
            m_offset += more.size();
            m_pending += more;
            if (!more.empty()) continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
