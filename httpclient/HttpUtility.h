#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Text helpers of the client: percent-encoding, Base64, MIME extensions and URL hosts.

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case hex).
std::string UrlEncode(const std::string& text);
// "%XX" back to bytes; a malformed escape returns the input unchanged.
std::string UrlDecode(const std::string& text);
std::string Base64Encode(const unsigned char* bytes, unsigned int length);
// Stops at the first "=" or at the first character outside the alphabet.
std::string Base64Decode(const std::string& text);
// Extension (without dot) of the first table row whose MIME type matches case-insensitively; "" when none.
std::string GetFileExtByMime(const std::string& mime);
// Lower-case host[:port] of a URL as libcurl parses it (so user info, fragments and odd separators cannot
// disguise the host it connects to); with the scheme when asked; labels < 0 keeps the last two host
// labels, labels > 0 appends that many path segments. Empty for a URL libcurl refuses.
std::string GetHost(const std::string& url, bool withScheme, int labels);

// Resolves a redirect's Location against the address that answered it; empty when either does not parse.
std::string ResolveUrl(const std::string& base, const std::string& location);
// True when the host is one of the suffixes' domains: it ends with a suffix that starts with '.', or
// equals a suffix without that dot.
bool HostHasSuffix(const std::string& host, const std::vector<std::string>& suffixes);
// A bare decimal number of at most 18 digits into `value`; false (value untouched) for anything else.
bool ParseWholeNumber(const std::string& text, int64_t& value);
// ASCII lower case; other bytes unchanged.
std::string ToLowerAscii(std::string text);
// The text without the given characters at either end.
std::string TrimChars(const std::string& text, const char* blanks);
// Every piece between separators, empty pieces included.
std::vector<std::string> SplitAll(const std::string& text, char separator);
