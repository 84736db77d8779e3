#pragma once

#include <string_view>

#include "os/NamedMutex.h"

// Holds the named mutex that marks a running upgrade for as long as the object lives. Whether another
// holder had it first is not asked: the mark is informative only. The interface fixes the name's
// spelling; kept on purpose.
class InstantanceMutex {
public:
    explicit InstantanceMutex(std::wstring_view name) : m_mutex(os::NamedMutex::Create(name)) {}
    InstantanceMutex(const InstantanceMutex&) = delete;
    InstantanceMutex& operator=(const InstantanceMutex&) = delete;

private:
    os::NamedMutex m_mutex;
};
