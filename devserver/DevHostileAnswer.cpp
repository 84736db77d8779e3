/*
 * Streams two answers that test a client's limits. The first is a gzip body of zeros, compressed
 * at level 9 and written through CountingBuffer so the return value is the compressed bytes that
 * reached the socket stream. The second is a body announced as 1 MiB but sent one space a second.
 * Both loops check `stopping` and the stream state on every step and catch exceptions from a
 * client that left.
 */
#include "DevHostileAnswer.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kTrickleLength = std::int64_t{1} << 20;
constexpr std::size_t kZeroBlock = 64 * 1024;

// Sleeps up to `ms`, waking early when the server stops.
void Pause(int ms, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Counts what reaches the socket's stream, so the caller can tell how much of the bomb went out.
class CountingBuffer : public std::streambuf {
public:
    explicit CountingBuffer(std::ostream& out) : m_out(out) {}
    std::int64_t Count() const { return m_count; }

protected:
    // No put area is ever set, so every byte comes here; a single byte goes through xsputn so that
    // counting and flushing happen in one place.
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        const char byte = static_cast<char>(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    // Each write is flushed at once, so the count is what the socket stream took. Returning 0 on
    // failure puts the counted stream into a failed state, which ends the sending loop.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (!m_out.write(data, size) || !m_out.flush()) return 0;
        m_count += size;
        return size;
    }

private:
    std::ostream& m_out;
    std::int64_t m_count = 0;
};

}  // namespace

std::int64_t DevHostileAnswer::SendGzipBomb(Poco::Net::HTTPServerResponse& response,
                                            std::int64_t expandedBytes, const std::atomic<bool>& stopping) {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("application/json");
    response.set("Content-Encoding", "gzip");
    response.setChunkedTransferEncoding(true);
    std::ostream& socket = response.send();
    CountingBuffer counter(socket);
    std::ostream counted(&counter);
    try {
        Poco::DeflatingOutputStream gzip(counted, Poco::DeflatingStreamBuf::STREAM_GZIP, 9);
        const std::vector<char> zeros(kZeroBlock, 0);
        // For 150 KiB of expansion, the blocks are 64, 64 and 22 KiB; the loop also ends when
        // stopping is set or either stream fails.
        for (std::int64_t left = expandedBytes; left > 0 && !stopping && counted && socket;) {
            const auto block = static_cast<std::streamsize>(std::min<std::int64_t>(left, kZeroBlock));
            gzip.write(zeros.data(), block);
            left -= block;
        }
        // close writes the gzip trailer, and it can throw if the client is gone.
        gzip.close();
    } catch (...) {
        // The client hung up: what it took is counted.
    }
    return counter.Count();
}

std::int64_t DevHostileAnswer::SendTrickle(Poco::Net::HTTPServerResponse& response,
                                           const std::atomic<bool>& stopping) {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("application/json");
    response.setContentLength64(kTrickleLength);
    std::ostream& out = response.send();
    std::int64_t sent = 0;
    try {
        // Each pass sends one space and then waits a second, or less once stopping is set; the
        // client was promised 1,048,576 bytes.
        while (sent < kTrickleLength && !stopping && out.put(' ') && out.flush()) {
            ++sent;
            Pause(1000, stopping);
        }
    } catch (...) {
        // The client hung up.
    }
    return sent;
}
