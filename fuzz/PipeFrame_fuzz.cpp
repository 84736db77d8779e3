// The bytes a peer writes into a local pipe, as the helper and the tool receive them: the real frame
// server on a real socket cuts them into frames, and the payload of each is read back as text and as
// JSON the way the listeners read it. Every whole frame (header plus the payload it announces, within
// the size limit) must reach the handler exactly as sent, and nothing else.
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "FuzzSupport.h"
#include "SkeinParser.h"
#include "os/FramePipeServer.h"
#include "os/LocalSocket.h"

namespace {

constexpr int kIoTimeoutMs = 2000;
constexpr auto kDeliveryTimeout = std::chrono::seconds(5);

uint32_t Le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The frames a correct reader finds in `bytes`: whole frames up to the first cut or oversized one.
std::deque<std::string> ExpectedFrames(const uint8_t* bytes, size_t size) {
    std::deque<std::string> frames;
    size_t at = 0;
    while (size - at >= os::FramePipeServer::kHeaderSize) {
        const uint32_t length = Le32(bytes + at + os::FramePipeServer::kLengthOffset);
        if (length > os::FramePipeServer::kMaxPayload ||
            length > size - at - os::FramePipeServer::kHeaderSize) {
            break;
        }
        const size_t frameSize = os::FramePipeServer::kHeaderSize + length;
        frames.emplace_back(reinterpret_cast<const char*>(bytes + at), frameSize);
        at += frameSize;
    }
    return frames;
}

// The listener side: one server for the whole run, collecting what its handler receives.
class Receiver {
public:
    Receiver() : m_path(fuzz::Scratch() / "pipe") {
        fuzz::Check(
            m_server.StartPath(m_path, [this](const char* frame, size_t size) { OnFrame(frame, size); }),
            "the frame server starts");
    }
    const std::string& Path() const { return m_path; }

    // Waits for `count` frames and hands them over.
    std::deque<std::string> Take(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kDeliveryTimeout, [&] { return m_frames.size() >= count; });
        std::deque<std::string> frames;
        frames.swap(m_frames);
        return frames;
    }

private:
    void OnFrame(const char* frame, size_t size) {
        fuzz::Check(frame[size] == '\0', "a NUL follows the frame");
        // What the helper's and the tool's listeners do with a frame.
        const std::string payload = SkeinParser::ParseNamedPipeDataToString(frame);
        fuzz::Check(payload.size() == size - os::FramePipeServer::kHeaderSize,
                    "the payload is the announced bytes");
        SkeinParser::ParseNamedPipeDataToJson(frame);
        {
            std::lock_guard lock(m_mutex);
            m_frames.emplace_back(frame, size);
        }
        m_changed.notify_all();
    }

    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_frames;
    os::FramePipeServer m_server;  // last: stops before the members its handler uses go
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Receiver receiver;
    const std::deque<std::string> expected = ExpectedFrames(data, size);
    {
        os::LocalSocket peer = os::LocalSocket::ConnectPath(receiver.Path(), kIoTimeoutMs);
        fuzz::Check(peer.IsValid(), "the peer connects");
        // The server may drop the connection early (an oversized header): a failed write is fine.
        peer.WriteAll(data, size, kIoTimeoutMs);
    }
    const std::deque<std::string> received = receiver.Take(expected.size());
    fuzz::Check(received == expected, "the frames received are the whole frames sent");
    return 0;
}
