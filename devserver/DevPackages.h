#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// A fault switch of one package. Offsets name the section by the first byte a request asks for.
struct DevPackageFault {
    int status = 0;  // answer this status instead (0: as usual); 416 names the file's size as a real one does
    std::int64_t corruptAt = -1;  // the section starting here arrives with its first byte changed
    std::int64_t swapFrom = -1;   // the section starting here arrives with the bytes starting at swapTo
    std::int64_t swapTo = -1;
    bool truncate = false;           // half the bytes, then the connection closes
    int stallMs = 0;                 // half the bytes, then this pause before the rest
    bool endless = false;            // bytes without end or length, until the client goes away
    std::int64_t extraBytes = 0;     // this many bytes beyond the asked range, announced in the length
    bool closeAfterHeaders = false;  // the headers of a full answer, then the connection closes
    std::string redirect = {};       // 302 to this address instead of the bytes
    // The switch hits this many requests (of its section, when it names one) and then clears itself;
    // 0: every request.
    int times = 0;
};

// The packages the reference server hands out, one file per name, with byte ranges ("Range: bytes=a-b",
// "a-" and "-n"; 206 with Content-Range, 416 for a range outside the file), and their fault switches.
// Every member function may be called from any thread.
class DevPackages {
public:
    // Names without a file of their own are looked up in this folder (a plain name only).
    void SetFolder(std::filesystem::path folder);
    void SetFile(const std::string& name, std::filesystem::path file);
    void Clear(const std::string& name);
    // Replaces the switches of `name` with this one; AddFault adds one beside them (the first that applies
    // to a request is used).
    void SetFault(const std::string& name, const DevPackageFault& fault);
    void AddFault(const std::string& name, const DevPackageFault& fault);
    void ClearFaults();

    // Answers a GET of `name`; returns the status sent (0 when the connection was cut). `stopping`
    // ends a stall or an endless body early.
    int Answer(const std::string& name, Poco::Net::HTTPServerRequest& request,
               Poco::Net::HTTPServerResponse& response, const std::atomic<bool>& stopping);

private:
    // The fault for one request asking from `first`, counted down.
    DevPackageFault TakeFault(const std::string& name, std::int64_t first);

    std::filesystem::path FileFor(const std::string& name) const;

    mutable std::mutex m_mutex;
    std::filesystem::path m_folder;
    std::map<std::string, std::filesystem::path> m_files;
    std::map<std::string, std::vector<DevPackageFault>> m_faults;
};
