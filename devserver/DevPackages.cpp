/*
 * Serves package files by name, one byte range per request, and applies scripted faults to the
 * answer. Answer resolves the file (an explicit mapping first, else a plain name in the folder)
 * and parses the Range header. It then takes the first fault switch that applies to the range's
 * first byte. It either sends a status or redirect at once, or streams the bytes through Source in
 * chunks, stopping at any cut or stall mark. The folder, file map and fault lists share one mutex,
 * which is held only inside the small helpers, so streaming runs unlocked and concurrent downloads
 * do not wait on each other.
 */
#include "DevPackages.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Each write is at most this many bytes; the loop in Answer also shortens a chunk so that it ends
// exactly on a cut or stall mark.
constexpr std::int64_t kChunk = 64 * 1024;
// An endless body still ends here, so a client that never stops reading cannot keep a thread forever.
constexpr std::int64_t kEndlessLimit = std::int64_t{8} << 30;

// Both ends lie inside the file once ParseRange accepts them.
struct Range {
    std::int64_t first;
    std::int64_t last;  // inclusive
};

// Digits only, so signs, spaces and empty text are rejected. Eighteen digits at most keeps stoll
// below the int64 maximum, so it cannot throw. An empty side gives nullopt, which ParseRange uses
// to tell the "a-" and "-n" forms apart.
std::optional<std::int64_t> ParseOffset(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text);
}

// Nullopt for a header that is not one satisfiable byte range of a file of `size` bytes.
std::optional<Range> ParseRange(const std::string& header, std::int64_t size) {
    const std::string prefix = "bytes=";
    // The text must start with "bytes=", and any comma means several ranges, which are not served.
    if (header.rfind(prefix, 0) != 0 || header.find(',') != std::string::npos) {
        return std::nullopt;
    }
    const std::string spec = header.substr(prefix.size());
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) {
        return std::nullopt;
    }
    const auto first = ParseOffset(spec.substr(0, dash));
    const auto last = ParseOffset(spec.substr(dash + 1));
    // Suffix form "-n" asks for the last n bytes. With size 1000, "-300" gives 700..999, and
    // "-5000" is clamped to 0..999. "-0", a bare "-" and an empty file cannot be satisfied.
    if (!first) {
        if (!last || *last == 0 || size == 0) {
            return std::nullopt;
        }
        return Range{std::max<std::int64_t>(0, size - *last), size - 1};
    }
    // With size 1000, "990-2000" is clipped to 990..999, while "1000-" and "500-400" give nullopt
    // and so a 416.
    if (*first >= size || (last && *last < *first)) {
        return std::nullopt;
    }
    return Range{*first, last ? std::min(*last, size - 1) : size - 1};
}

// Polls every 10 ms, so a set stop flag ends the pause within about that long.
void Sleep(int ms, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Shuts the socket down in both directions, so the client sees the connection end in the middle of
// the answer. Exceptions from shutdown, for example when the peer is already gone, are swallowed.
void CutConnection(Poco::Net::HTTPServerRequest& request) {
    auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    try {
        socket.shutdown();
    } catch (...) {
    }
}

// Reads `length` bytes of `file` from `offset`, wrapping around at its end (extra and endless bytes).
class Source {
public:
    Source(const std::filesystem::path& file, std::int64_t size)
        : m_in(file, std::ios::binary), m_size(size) {}
    // Offsets wrap modulo the file size, so m_size must not be zero (Answer returns 404 first).
    // With size 100, offset 250 and length 80, it reads 50 bytes from 50 and then 30 bytes from 0.
    // clear() resets an end-of-file state left by the last read so the seek works. A short read,
    // such as from a file that shrank, returns false.
    bool Read(std::int64_t offset, char* out, std::int64_t length) {
        while (length > 0) {
            const std::int64_t at = offset % m_size;
            const std::int64_t take = std::min(length, m_size - at);
            m_in.clear();
            m_in.seekg(at);
            if (!m_in.read(out, take)) {
                return false;
            }
            out += take;
            offset += take;
            length -= take;
        }
        return true;
    }

private:
    std::ifstream m_in;
    std::int64_t m_size;
};

}  // namespace

void DevPackages::SetFolder(std::filesystem::path folder) {
    std::lock_guard lock(m_mutex);
    m_folder = std::move(folder);
}

// An explicit SetFile entry wins whatever the name looks like. Otherwise only a name with no slash
// or backslash that does not start with '.' (which also excludes "..") maps into the folder. An
// empty result makes Answer send 404.
std::filesystem::path DevPackages::FileFor(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_files.find(name);
    if (found != m_files.end()) {
        return found->second;
    }
    const bool plain = !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
                       name.find('\\') == std::string::npos;
    return plain && !m_folder.empty() ? m_folder / name : std::filesystem::path();
}

void DevPackages::SetFile(const std::string& name, std::filesystem::path file) {
    std::lock_guard lock(m_mutex);
    m_files[name] = std::move(file);
}

void DevPackages::Clear(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_files.erase(name);
}

// Order matters: TakeFault uses the first switch in the list that applies.
void DevPackages::SetFault(const std::string& name, const DevPackageFault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults[name] = {fault};
}

void DevPackages::AddFault(const std::string& name, const DevPackageFault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults[name].push_back(fault);
}

void DevPackages::ClearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

// A default DevPackageFault (status 0, every switch off) means "answer as usual". A switch whose
// section does not match `first` is skipped without being counted. A switch with times 2 is used
// twice and then erased, while times 0 is never erased. The copy is made before the erase, which
// invalidates `it`.
DevPackageFault DevPackages::TakeFault(const std::string& name, std::int64_t first) {
    std::lock_guard lock(m_mutex);
    const auto found = m_faults.find(name);
    if (found == m_faults.end()) {
        return {};
    }
    auto& switches = found->second;
    for (auto it = switches.begin(); it != switches.end(); ++it) {
        // A switch that names a section leaves the other sections alone and is not counted for them.
        const bool namesSection = it->corruptAt >= 0 || it->swapFrom >= 0;
        if (namesSection && it->corruptAt != first && it->swapFrom != first) {
            continue;
        }
        const DevPackageFault fault = *it;
        if (it->times > 0 && --it->times == 0) {
            switches.erase(it);
        }
        return fault;
    }
    return {};
}

int DevPackages::Answer(const std::string& name, Poco::Net::HTTPServerRequest& request,
                        Poco::Net::HTTPServerResponse& response, const std::atomic<bool>& stopping) {
    const std::filesystem::path file = FileFor(name);
    std::error_code error;
    // A missing or empty file, or anything that is not a regular file, is 404. The size check also
    // keeps Source from dividing by zero.
    const auto size = file.empty() ? 0 : static_cast<std::int64_t>(std::filesystem::file_size(file, error));
    if (file.empty() || error || size == 0 || !std::filesystem::is_regular_file(file, error)) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentLength(0);
        response.send();
        return 404;
    }
    // Without a Range header the whole file is sent with 200.
    const bool ranged = request.has("Range");
    const auto range =
        ranged ? ParseRange(request.get("Range"), size) : std::optional<Range>(Range{0, size - 1});
    if (!range) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.set("Content-Range", "bytes */" + std::to_string(size));
        response.setContentLength(0);
        response.send();
        return 416;
    }
    // The switch is taken only after the range is known to be valid, so 404 and 416 answers do not
    // count down a switch's times.
    const DevPackageFault fault = TakeFault(name, range->first);
    if (fault.status != 0) {
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(fault.status));
        // As a server that no longer has the range answers (a proxy or CDN may say so once).
        if (fault.status == 416) response.set("Content-Range", "bytes */" + std::to_string(size));
        response.setContentLength(0);
        response.send();
        return fault.status;
    }
    if (!fault.redirect.empty()) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FOUND);
        response.set("Location", fault.redirect);
        response.setContentLength(0);
        response.send();
        return 302;
    }

    // With range 0..99 and extraBytes 50, the length and announced size are 150 and Content-Range
    // reads "bytes 0-149/size". The extra bytes continue past the range and wrap to the file start
    // through Source.
    std::int64_t length = range->last - range->first + 1;
    const std::int64_t announced = length + std::max<std::int64_t>(0, fault.extraBytes);
    const int status = ranged ? 206 : 200;
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.set("Accept-Ranges", "bytes");
    if (ranged) {
        response.set("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->first + announced - 1) + "/" +
                                          std::to_string(size));
    }
    // An endless body has neither a length nor chunking, and keep-alive is off, so the body ends
    // only when the connection closes, at 8 GiB at the latest.
    if (fault.endless) {
        length = kEndlessLimit;
        response.setChunkedTransferEncoding(false);
        response.setKeepAlive(false);
    } else {
        length = announced;
        response.setContentLength64(announced);
    }
    std::ostream& out = response.send();
    if (fault.closeAfterHeaders) {
        out.flush();
        CutConnection(request);
        return 0;
    }

    std::int64_t from = range->first;
    // The headers still name range->first, but the bytes come from swapTo.
    if (fault.swapFrom >= 0 && fault.swapFrom == range->first && fault.swapTo >= 0) {
        from = fault.swapTo;
    }
    Source source(file, size);
    std::vector<char> buffer(kChunk);
    // Marks sit at half of the bytes to send. For 1000 bytes with truncate, cutAt is 500. An
    // endless body's marks sit at half of kEndlessLimit.
    const std::int64_t cutAt = fault.truncate ? length / 2 : -1;
    const std::int64_t stallAt = fault.stallMs > 0 ? length / 2 : -1;
    std::int64_t sent = 0;
    // The loop also ends when the stream fails (the client left) or the server is stopping. In
    // those cases fewer bytes than announced go out, but the normal status is still returned.
    while (sent < length && out && !stopping) {
        std::int64_t take = std::min<std::int64_t>(kChunk, length - sent);
        // A chunk is clipped so `sent` lands exactly on a mark; the equality checks below rely on
        // this.
        for (const std::int64_t mark : {cutAt, stallAt}) {
            if (mark > sent) {
                take = std::min(take, mark - sent);
            }
        }
        if (!source.Read(from + sent, buffer.data(), take)) {
            break;
        }
        // Only the first byte of the first chunk is changed. XOR with a nonzero value always
        // changes it.
        if (sent == 0 && fault.corruptAt >= 0 && fault.corruptAt == range->first) {
            buffer[0] = static_cast<char>(buffer[0] ^ 0x5a);
        }
        out.write(buffer.data(), take);
        sent += take;
        if (sent == cutAt) {
            out.flush();
            CutConnection(request);
            return 0;
        }
        if (sent == stallAt) {
            out.flush();
            Sleep(fault.stallMs, stopping);
        }
    }
    out.flush();
    return status;
}
