/*
 * Holds the inclusive bounds, callbacks, fragment buffer, retry flag and shared file of one byte
 * range. Copying and moving carry every field across but build the enable_shared_from_this base
 * afresh. A copy is therefore not tied to the source's owner and needs its own shared_ptr before
 * shared_from_this works on it.
 */
#include "RangeController.h"

RangeController::RangeController(int64_t start, int64_t end, VerifyFunction& verify)
    : m_start(start), m_end(end), m_verify(verify) {
    // Bounds 100 and 199 reserve 100 bytes, so the pieces appended during an attempt do not
    // reallocate; an end below the start reserves nothing.
    if (end >= start) m_buffer.reserve(static_cast<size_t>(end - start + 1));
}

RangeController::RangeController(const RangeController& other)
    : std::enable_shared_from_this<RangeController>(),
      m_start(other.m_start),
      m_end(other.m_end),
      m_verify(other.m_verify),
      m_receive(other.m_receive),
      m_written(other.m_written),
      m_buffer(other.m_buffer),
      m_bShouldRetry(other.m_bShouldRetry),
      m_requestFile(other.m_requestFile) {}

// The bounds are plain copies, so a moved-from controller still reports its old range.
RangeController::RangeController(RangeController&& other) noexcept
    : std::enable_shared_from_this<RangeController>(),
      m_start(other.m_start),
      m_end(other.m_end),
      m_verify(std::move(other.m_verify)),
      m_receive(std::move(other.m_receive)),
      m_written(std::move(other.m_written)),
      m_buffer(std::move(other.m_buffer)),
      m_bShouldRetry(other.m_bShouldRetry),
      m_requestFile(std::move(other.m_requestFile)) {}

RangeController& RangeController::operator=(const RangeController& other) {
    if (this != &other) {
        m_start = other.m_start;
        m_end = other.m_end;
        m_verify = other.m_verify;
        m_receive = other.m_receive;
        m_written = other.m_written;
        m_buffer = other.m_buffer;
        m_bShouldRetry = other.m_bShouldRetry;
        m_requestFile = other.m_requestFile;
    }
    return *this;
}

RangeController& RangeController::operator=(RangeController&& other) noexcept {
    if (this != &other) {
        m_start = other.m_start;
        m_end = other.m_end;
        m_verify = std::move(other.m_verify);
        m_receive = std::move(other.m_receive);
        m_written = std::move(other.m_written);
        m_buffer = std::move(other.m_buffer);
        m_bShouldRetry = other.m_bShouldRetry;
        m_requestFile = std::move(other.m_requestFile);
    }
    return *this;
}

void RangeController::SetRange(int64_t start, int64_t end) {
    // A negative start or an end of 0 or less is ignored: SetRange(-1, 500) changes only the end,
    // and an end of 0 can never be set here.
    if (start >= 0) m_start = start;
    if (end > 0) m_end = end;
}

void RangeController::SetShouldRetry(bool retry) {
    m_bShouldRetry = retry;
    // A retry collects from offset 0 again, so the bytes of the refused attempt must not stay in
    // front of the new ones.
    if (retry) m_buffer.clear();
}
