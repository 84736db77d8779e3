/*
 * Turns each option element into one map entry: leading slashes are dropped, spaces are trimmed,
 * and the first '=' splits the key from the value.
 */
#include "CommandLine.h"

CommandLine::Map CommandLine::Parse(const std::vector<std::wstring>& args) {
    Map map;
    for (const std::wstring& arg : args) {
        std::wstring token = arg;
        const size_t firstNonSlash = token.find_first_not_of(L'/');
        // An element made only of slashes erases to empty and is then skipped below.
        token.erase(0, firstNonSlash == std::wstring::npos ? token.size() : firstNonSlash);
        const size_t first = token.find_first_not_of(L' ');
        if (first == std::wstring::npos) {
            continue;
        }
        const size_t last = token.find_last_not_of(L' ');
        // Example: "/ Lang=2 " loses its slash to give " Lang=2 ", trims to "Lang=2", and splits
        // into key "Lang" and value "2".
        token = token.substr(first, last - first + 1);

        const size_t equals = token.find(L'=');
        if (equals == std::wstring::npos) {
            map[token] = std::wstring();
        } else {
            map[token.substr(0, equals)] = token.substr(equals + 1);
        }
    }
    return map;
}
