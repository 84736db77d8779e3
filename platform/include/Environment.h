#pragma once

#include <cstdint>
#include <string>

#include "SkeinTypes.h"

// What the helper and the tool know about the host and send with their requests: the product
// codes, the session cookie and the values of the request headers. A plain value.
struct Environment {
    Skein::Service service = Skein::Service::NotSet;
    Skein::Brand brand = Skein::Brand::NotSet;
    Skein::Server server = Skein::Server::NotSet;
    int32_t ready = 0;  // callers set 1 once the record is filled
    std::wstring cookie;
    std::string apiVersion;      // "x-ocn"
    std::string userAgent;       // "User-Agent"
    std::string deviceLanguage;  // "Device-Language"
    std::string acceptLanguage;  // "Accept-Language"
    std::string smartTranslate;  // "X-TRANSLATE-LANG"
};
