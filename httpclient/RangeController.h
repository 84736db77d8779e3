#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class RequestFile;

// One byte range (inclusive) of a large download. The worker collects the fragment in the buffer and
// calls the verify function once it is complete: true writes it to the shared file in one piece, false
// marks the controller for retry and ends the transfer, so the file never holds an unverified fragment.
// The owner of the download reads ShouldRetry and sends the fragment again. A written fragment leaves the
// buffer empty with its storage kept (or the storage the written function left), for the owner to reuse
// or drop. No lock: one worker uses it.
class RangeController : public std::enable_shared_from_this<RangeController> {
public:
    using VerifyFunction =
        std::function<bool(std::shared_ptr<RequestFile>, std::shared_ptr<RangeController>)>;
    // Each piece of the fragment as it arrives, before it joins the buffer, with its offset in the
    // fragment (0 begins an attempt afresh): the owner may digest the bytes while they are in the cache.
    using ReceiveFunction = std::function<void(int64_t offset, const char* bytes, size_t size)>;
    // The verified fragment once it is written, in the buffer: the owner may take the bytes, leaving other
    // storage in their place, which the worker then empties.
    using WrittenFunction = std::function<void(std::string& fragment)>;

    RangeController(int64_t start, int64_t end, VerifyFunction& verify);
    RangeController(const RangeController& other);
    RangeController(RangeController&& other) noexcept;
    RangeController& operator=(const RangeController& other);
    RangeController& operator=(RangeController&& other) noexcept;

    // A start of 0 or more and an end above 0 replace the bounds; other values leave them.
    void SetRange(int64_t start, int64_t end);
    std::pair<int64_t, int64_t> GetRange() const { return {m_start, m_end}; }
    const VerifyFunction& GetRangeCB() const { return m_verify; }
    void SetReceiveFunction(ReceiveFunction receive) { m_receive = std::move(receive); }
    const ReceiveFunction& GetReceiveFunction() const { return m_receive; }
    void SetWrittenFunction(WrittenFunction written) { m_written = std::move(written); }
    const WrittenFunction& GetWrittenFunction() const { return m_written; }
    std::string& GetBuffer() { return m_buffer; }
    // true also empties the buffer.
    void SetShouldRetry(bool retry);
    bool ShouldRetry() const { return m_bShouldRetry; }
    void SetRequestFile(std::shared_ptr<RequestFile> file) { m_requestFile = std::move(file); }
    std::shared_ptr<RequestFile> GetRequestFile() const { return m_requestFile; }
    int64_t GetLength() const { return m_end - m_start + 1; }

private:
    int64_t m_start;
    int64_t m_end;
    VerifyFunction m_verify;
    ReceiveFunction m_receive;
    WrittenFunction m_written;
    std::string m_buffer;
    bool m_bShouldRetry = false;
    std::shared_ptr<RequestFile> m_requestFile;
};
