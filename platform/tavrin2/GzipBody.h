#pragma once

#include <string>
#include <string_view>

namespace tavrin2 {

// `data` as one gzip member (RFC 1952), written into `out` (replacing what it held). False only
// when zlib fails (out of memory).
bool GzipBody(std::string_view data, std::string& out);

}  // namespace tavrin2
