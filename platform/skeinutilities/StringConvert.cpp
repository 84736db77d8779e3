#include "StringConvert.h"

#include "os/Utf8.h"

// The names the utilities library exports; the conversion itself is the OS layer's, so every component
// treats invalid text alike. Nothing may leave the library as an exception, so a failed allocation
// gives empty text.

std::wstring StringToWString(std::string_view text) {
    try {
        return os::FromUtf8(text);
    } catch (...) {
        return {};
    }
}

std::string WStringToString(std::wstring_view text) {
    try {
        return os::ToUtf8(text);
    } catch (...) {
        return {};
    }
}
