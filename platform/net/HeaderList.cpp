#include "HeaderList.h"

#include <string>

namespace net {

bool HeaderList::IsSafe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HeaderList::Append(std::string_view name, std::string_view value) {
    if (name.empty() || name.find(':') != std::string_view::npos || !IsSafe(name) || !IsSafe(value)) {
        return false;
    }
    std::string line(name);
    line += ": ";
    line += value;
    return AppendLine(line);
}

bool HeaderList::AppendLine(std::string_view line) {
    if (!IsSafe(line)) return false;
    const std::string text(line);
    curl_slist* grown = curl_slist_append(m_list.get(), text.c_str());
    if (grown == nullptr) return false;
    // On success libcurl returns the same head (or the new one when the list was empty).
    m_list.release();
    m_list.reset(grown);
    return true;
}

}  // namespace net
