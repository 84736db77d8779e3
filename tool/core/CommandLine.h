#pragma once

#include <map>
#include <string>
#include <vector>

// The tool's options, one argv element each in the form "/Key=Value" (a Linux path holds '/', so the
// options cannot be split out of one text). Leading '/' characters are dropped, spaces (only 0x20)
// are trimmed at both ends of the element, and the element splits at its first '='; the value is
// taken whole and may hold further '=' or '/'. An element without '=' is a key with an empty value;
// a repeated key takes the later value. Stateless; safe from any thread.
class CommandLine {
public:
    using Map = std::map<std::wstring, std::wstring>;

    // `args` are the options without the program path (argv[1] onwards).
    static Map Parse(const std::vector<std::wstring>& args);
};
