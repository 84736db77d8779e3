#pragma once

#include <string>
#include <vector>

struct Environment;

namespace net {

// The request headers that say who is asking, taken from the host's Environment record, in the order
// they are sent. They belong to the host the request was made for (see RedirectRule::KeepsIdentity);
// a value holding a line break is refused where the headers are added (HeaderList).
class IdentityHeaders {
public:
    struct Header {
        std::string name;
        std::string value;
    };

    // "User-Agent", "x-ocn", "Device-Language": what the log upload sends.
    static std::vector<Header> ForUpload(const Environment& environment);
    // Those, then "Accept-Language" and "X-TRANSLATE-LANG": the command poll and the feedback report.
    static std::vector<Header> ForApi(const Environment& environment);
};

}  // namespace net
