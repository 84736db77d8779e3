#pragma once

#include <cstdint>

namespace Skein {

// The product's service, brand, server environment and interface language. The values are fixed by
// the host's interface; SkeinParser turns each into its text and back. The last value of Service,
// Brand and Server means "not set".
enum class Service : int32_t {
    Ferrow = 0,
    Lumbra = 1,
    NotSet = 2,
};

enum class Brand : int32_t {
    Kestrel = 0,
    Nimbal = 1,
    Velmo = 2,
    NotSet = 3,
};

enum class Server : int32_t {
    Production = 0,
    Staging = 1,
    Beta = 2,
    Development = 3,
    Local = 4,
    NotSet = 5,
};

// Every value outside 1..4 shows the interface in English.
enum class LanguageID : int32_t {
    English = 0,
    Korean = 1,
    ChineseSimplified = 2,
    ChineseTraditional = 3,
    Japanese = 4,
};

}  // namespace Skein
