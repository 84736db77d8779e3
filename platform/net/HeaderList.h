#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace net {

// Owns the request header lines of one transfer (a libcurl string list), and refuses any line that
// would let a value smuggle in a header or a request of its own: a carriage return, a line feed or a
// NUL anywhere is refused, never cut out, and the list stays as it was. The handle that is given
// get() keeps pointing into the list, so the list must outlive the transfer. Move-only; one thread.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(HeaderList&&) noexcept = default;
    HeaderList& operator=(HeaderList&&) noexcept = default;

    // True when `text` may stand in a header line (or a cookie): it holds no CR, LF or NUL.
    static bool IsSafe(std::string_view text);

    // Appends "name: value". False (nothing appended) for an unsafe name or value, a name that is empty
    // or holds ':', or when libcurl is out of memory.
    bool Append(std::string_view name, std::string_view value);
    // Appends a whole line as it is, for libcurl's forms such as "Expect:" (the header removed). False
    // (nothing appended) for an unsafe line or when libcurl is out of memory.
    bool AppendLine(std::string_view line);

    // The list for CURLOPT_HTTPHEADER; null while empty.
    curl_slist* get() const { return m_list.get(); }

private:
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, SlistFree> m_list;
};

}  // namespace net
