#pragma once

namespace os {

// Owns one file descriptor and closes it when destroyed or reset. Move-only; an instance may be used
// by one thread at a time.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();

    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Gives up ownership without closing; the caller closes the returned descriptor.
    int Release();
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

}  // namespace os
