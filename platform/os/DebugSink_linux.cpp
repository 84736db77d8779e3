/*
 * Writes each line to standard error, ending it with a newline if it lacks one. A mutex keeps one
 * writer at a time, and the wide overload converts to UTF-8 first.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "os/DebugSink.h"
#include "os/Utf8.h"

namespace os {
namespace {

bool SinkEnabled() {
    // The environment is read on the first call only; later changes to it are ignored.
    static const bool enabled = std::getenv("KESTREL_DEBUG") != nullptr;
    return enabled;
}

}  // namespace

void DebugOutput(std::string_view line) {
    if (!SinkEnabled()) {
        return;
    }
    std::string text(line);
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    // One write per line keeps lines from different threads whole.
    static std::mutex writeMutex;
    std::lock_guard lock(writeMutex);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        // On an error or a zero-byte write, the rest of the line is silently dropped.
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void DebugOutput(std::wstring_view line) { DebugOutput(ToUtf8(line)); }

}  // namespace os
