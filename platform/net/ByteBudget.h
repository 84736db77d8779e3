#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// Bounds what a peer may send before anything is kept: the bytes of an answer's body as they are
// written (after libcurl has decoded a compressed body, which may expand a thousandfold past what
// arrived), or of its header lines (libcurl bounds one line, not how many a server sends). A plain
// value; one thread.
class ByteBudget {
public:
    // The header lines of one response together.
    static constexpr int64_t kResponseHeaderBytes = 256 * 1024;

    explicit ByteBudget(int64_t limit) : m_limit(limit) {}

    // Counts `bytes`; false once the total has passed the limit (and from then on).
    bool Spend(size_t bytes);
    void Restart() { m_spent = 0; }

private:
    int64_t m_limit;
    int64_t m_spent = 0;
};

}  // namespace net
