/*
 * Collects the upgrader's log records for a test on a background thread. The thread retries
 * connecting until the pipe is served, then decodes fixed-size records into a level and UTF-8 text
 * and appends them under a mutex. Lines, TextsFrom and Count read that list under the same mutex
 * from any thread.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeRecords.h"
#include "os/LocalSocket.h"
#include "os/Utf8.h"

// The host's end of the upgrader's log pipe in a test: connects to "VelmoUpgraderLogPipe_" + brand as
// soon as the upgrader offers it and keeps every line (level and text) until destroyed.
class LogPipeReader {
public:
    struct Line {
        int level;
        std::string text;
    };

    explicit LogPipeReader(const std::wstring& brand) {
        // If the self-pipe cannot be made, both ends stay -1 and that value is what the reads get
        // as their cancel descriptor.
        if (::pipe(m_cancel) != 0) {
            m_cancel[0] = m_cancel[1] = -1;
        }
        m_thread = std::thread([this, brand] { Run(brand); });
    }
    ~LogPipeReader() {
        // The flag ends the connect loop. Closing the pipe's write end makes its read end
        // readable, and that read end is handed to ReadExact as its cancel descriptor, so a
        // blocked read can return before the join.
        m_stop = true;
        ::close(m_cancel[1]);
        m_thread.join();
        ::close(m_cancel[0]);
    }
    LogPipeReader(const LogPipeReader&) = delete;
    LogPipeReader& operator=(const LogPipeReader&) = delete;

    std::vector<Line> Lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Lines from index `from` on, as "level: text".
    std::vector<std::string> TextsFrom(size_t from) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> texts;
        for (size_t i = from; i < m_lines.size(); ++i) {
            texts.push_back(std::to_string(m_lines[i].level) + ": " + m_lines[i].text);
        }
        return texts;
    }
    size_t Count() const {
        std::lock_guard lock(m_mutex);
        return m_lines.size();
    }

private:
    void Run(const std::wstring& brand) {
        os::LocalSocket socket;
        while (!socket.IsValid() && !Cancelled()) {
            socket = os::LocalSocket::Connect(L"\\\\.\\pipe\\VelmoUpgraderLogPipe_" + brand, 100);
        }
        uint8_t record[PipeRecords::kLogRecordSize];
        while (socket.IsValid() &&
               socket.ReadExact(record, sizeof record, -1, m_cancel[0]) == os::IoStatus::Ok) {
            // Bytes 0-3 hold the level as a little-endian int32. The text follows as UTF-16LE
            // units up to the first zero unit, and each unit is taken as one wchar_t.
            int32_t level = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24;
            std::wstring text;
            for (size_t i = 4; i + 1 < sizeof record; i += 2) {
                const char16_t unit = static_cast<char16_t>(record[i] | record[i + 1] << 8);
                if (unit == 0) break;
                text.push_back(static_cast<wchar_t>(unit));
            }
            std::lock_guard lock(m_mutex);
            m_lines.push_back({level, os::ToUtf8(text)});
        }
    }
    bool Cancelled() const { return m_stop; }

    std::atomic<bool> m_stop{false};
    int m_cancel[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::thread m_thread;
};
