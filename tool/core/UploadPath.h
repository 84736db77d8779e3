#pragma once

#include <string>

// The storage address of one log package, relative to the storage server's base address:
//   k/Corvane/r/<brand>-<loc>_<yyyymmdd>/<product>_<hhmmss>_<ticketId>?resourceName=<yyyymmddhhmmss>.zip
// The location code comes from the session cookie; without a cookie there is no address.
// Values taken from the cookie and the command are percent-encoded beyond the URL's unreserved
// characters. Stateless; safe from any thread.
class UploadPath {
public:
    // The value of "KESTREL_RE_LOC=", else of "KESTREL_LOC=", in a cookie of "name=value;" pairs. Only
    // the last occurrence of a name counts, and only when a ';' follows it somewhere; empty otherwise.
    static std::wstring LocationCode(const std::wstring& cookie);

    // `brandText` is the brand's short text; `service` 0 and 1 name a product folder, others none.
    // Empty when `cookie` is empty.
    static std::wstring Build(const std::wstring& cookie, const std::wstring& brandText, int service,
                              const std::wstring& date, const std::wstring& time,
                              const std::wstring& ticketId);
};
