#pragma once

#include <cstdint>
#include <string>

enum class GunzipResult { kDone, kTooLarge, kBroken };

// Inflates a gzip-compressed request body into `out`, at most `limit` bytes of it: a small body
// may inflate to a great deal, and the server keeps bodies in memory.
GunzipResult Gunzip(const std::string& body, std::int64_t limit, std::string& out);
