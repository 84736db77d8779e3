#pragma once

// Process-wide single instances. T takes a CSingleton<T>::Token in its only constructor; only
// CSingleton<T> can make a Token, so no other instance of T can be built. The instance is created on the
// first Instance() call (thread-safe) and destroyed at unload, in reverse order of construction.
template <typename T>
class CSingleton {
public:
    class Token {
        friend class CSingleton<T>;
        Token() = default;
    };

    static T* Instance() {
        static T instance{Token{}};
        return &instance;
    }
};
