#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class RequestThread;

// Serial number to live request, so libcurl callbacks carry a number instead of a pointer that may dangle.
// One per process. Thread-safe.
class RequestRegisterTable {
public:
    int64_t CreateSerial() { return ++m_counter; }
    void Register(const std::shared_ptr<RequestThread>& request, int64_t serial);
    void Unregister(int64_t serial);
    std::shared_ptr<RequestThread> Find(int64_t serial);

private:
    std::atomic<int64_t> m_counter{0};
    std::mutex m_mutex;
    std::map<int64_t, std::weak_ptr<RequestThread>> m_requests;
};
