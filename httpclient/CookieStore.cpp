/*
 * Implements the shared cookie map behind one reader-writer lock. Writers clear the cached header
 * text, and GetText rebuilds that text lazily under the write lock. Cookies from libcurl arrive as
 * tab-separated lines and go through Add, which takes the lock once per line. PrepareJar is a
 * static helper that touches no shared state.
 */
#include "CookieStore.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Splits at every tab and keeps empty fields. For example, "a\t\tb" gives "a", "", "b", and a line
// with no tab gives one field.
std::vector<std::string> SplitTabs(const char* line) {
    std::vector<std::string> fields;
    std::string text(line);
    size_t start = 0;
    while (true) {
        size_t end = text.find('\t', start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fields;
}

}  // namespace

CookieStore& CookieStore::Shared() {
    static CookieStore store;
    return store;
}

bool CookieStore::Add(const std::string& name, const std::string& value, int64_t expireTime) {
    if (name.empty()) return false;
    Poco::ScopedWriteRWLock lock(m_CookieRWLock);
    if (!value.empty()) {
        m_cookies[name] = value;
        // Any stored change empties the cached text so that the next GetText rebuilds it.
        m_cookieStr.clear();
    }
    // Zero means that no expiry is known. The earliest expiry wins: with 500 known, 300 replaces
    // it and 900 is ignored. This also applies when the value is empty.
    if (expireTime > 0 && name == m_cookieExpireKey) {
        if (m_cookieExpireTime == 0 || m_cookieExpireTime > expireTime) m_cookieExpireTime = expireTime;
    }
    return true;
}

bool CookieStore::Get(const std::string& name, std::string& value) {
    Poco::ScopedReadRWLock lock(m_CookieRWLock);
    auto found = m_cookies.find(name);
    if (found == m_cookies.end()) return false;
    value = found->second;
    return true;
}

bool CookieStore::GetText(std::string& text) {
    {
        Poco::ScopedReadRWLock lock(m_CookieRWLock);
        if (!m_cookieStr.empty()) {
            text = m_cookieStr;
            return true;
        }
    }
    // Another thread may rebuild the text between the two locks, so emptiness is checked again
    // under the write lock.
    Poco::ScopedWriteRWLock lock(m_CookieRWLock);
    if (m_cookieStr.empty()) {
        // std::map iterates in name order, so {"b":"2","a":"1"} gives "a=1;b=2;".
        for (const auto& [name, value] : m_cookies) m_cookieStr += name + "=" + value + ";";
    }
    if (m_cookieStr.empty()) return false;
    text = m_cookieStr;
    return true;
}

bool CookieStore::IsEmpty() {
    Poco::ScopedReadRWLock lock(m_CookieRWLock);
    return m_cookies.empty();
}

void CookieStore::Clear() {
    Poco::ScopedWriteRWLock lock(m_CookieRWLock);
    m_cookieStr.clear();
    m_cookies.clear();
}

void CookieStore::LoadFromCurl(curl_slist* list) {
    if (list == nullptr) return;
    for (curl_slist* line = list; line != nullptr; line = line->next) {
        if (line->data == nullptr) continue;
        std::vector<std::string> fields = SplitTabs(line->data);
        // An expiry of 0 is passed, so cookies from libcurl never change the tracked expiry.
        if (fields.size() >= 2) Add(fields[fields.size() - 2], fields.back(), 0);
    }
    // The list belongs to this call from here on, and the caller must not use it afterwards.
    curl_slist_free_all(list);
}

void CookieStore::SetExpireKey(const std::string& key) {
    Poco::ScopedWriteRWLock lock(m_CookieRWLock);
    m_cookieExpireKey = key;
}

int64_t CookieStore::GetExpireTime() {
    Poco::ScopedReadRWLock lock(m_CookieRWLock);
    return m_cookieExpireTime;
}

bool CookieStore::PrepareJar(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // Append mode creates an empty file without truncating one that appeared meanwhile.
        std::ofstream create(path, std::ios::app);
        if (!create) return false;
    }
    // The replace option sets exactly owner read and write, including on a jar that already
    // existed with wider bits.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    return !error;
}
