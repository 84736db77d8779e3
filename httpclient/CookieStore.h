#pragma once

#include <Poco/RWLock.h>
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

// The cookies every API request sends (and downloads from trusted hosts): one value per name, with no
// domain, path or expiry, fed from successful responses through libcurl's cookie engine and by the
// application. It also keeps the earliest expiry given for one tracked cookie. One store serves the whole
// process (Shared). Any thread: readers share the lock, writers and the rebuild of the cached text take it
// alone.
class CookieStore {
public:
    // The process-wide store, made on first use.
    static CookieStore& Shared();

    CookieStore() = default;
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    // False for an empty name. An empty value changes nothing; an expiry above 0 for the tracked name is
    // kept when it is earlier than the one known.
    bool Add(const std::string& name, const std::string& value, int64_t expireTime);
    bool Get(const std::string& name, std::string& value);
    // The Cookie header value, "name=value;" per cookie in name order; false when the store is empty.
    bool GetText(std::string& text);
    bool IsEmpty();
    void Clear();
    // Adds the name and value (the last two tab-separated fields) of each line of libcurl's cookie list,
    // then frees the list. Null does nothing.
    void LoadFromCurl(curl_slist* list);
    void SetExpireKey(const std::string& key);
    int64_t GetExpireTime();

    // Creates the jar file with owner-only access before libcurl writes cookies into it.
    static bool PrepareJar(const std::string& path);

private:
    Poco::RWLock m_CookieRWLock;
    std::map<std::string, std::string> m_cookies;
    std::string m_cookieStr;  // cached Cookie text; empty after every change of the map
    std::string m_cookieExpireKey;
    int64_t m_cookieExpireTime = 0;
};
