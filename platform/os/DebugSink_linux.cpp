#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "os/DebugSink.h"

namespace os {
namespace {

bool SinkEnabled() {
    static const bool enabled = std::getenv("KESTREL_DEBUG") != nullptr;
    return enabled;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const auto code = static_cast<char32_t>(c);
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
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
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void DebugOutput(std::wstring_view line) { DebugOutput(Narrow(line)); }

}  // namespace os
