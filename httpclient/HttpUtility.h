#pragma once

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
// Lower-case host[:port] of a URL; with the scheme when asked; labels < 0 keeps the last two host labels,
// labels > 0 appends that many path segments.
std::string GetHost(const std::string& url, bool withScheme, int labels);
// ASCII lower case; other bytes unchanged.
std::string ToLowerAscii(std::string text);
// The text without the given characters at either end.
std::string TrimChars(const std::string& text, const char* blanks);
// Every piece between separators, empty pieces included.
std::vector<std::string> SplitAll(const std::string& text, char separator);
