/*
 * Plays the helper's side of the named pipe in tests. The constructor starts listening, and each
 * incoming message is decoded into a Frame and appended under a mutex. A condition variable then
 * wakes waiters. An optional hook sees each frame's type before the frame is stored.
 */
#include "support/HelperPipe.h"

#include <cstring>

#include "SkeinConfiguration.h"

HelperPipe::HelperPipe() {
    StartListenOnNamedPipe(SkeinConfiguration::GetPipeName(L"\\\\.\\Pipe\\SkeinHelper"));
}

HelperPipe::~HelperPipe() { StopListenOnNamedPipe(); }

void HelperPipe::HandleNamedPipeMessage(uint32_t type, const char* data) {
    Frame frame;
    frame.type = type;
    uint32_t length = 0;
    // Header fields are little-endian, as is this machine.
    std::memcpy(&frame.senderId, data + 4, 4);
    std::memcpy(&length, data + 12, 4);
    frame.payload.assign(data + 16, length);
    // The hook is copied under the lock and called outside it, so a hook that calls Frames or
    // OnFrame does not deadlock on the non-recursive mutex.
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
    }
    if (hook) {
        hook(type);
    }
    std::lock_guard lock(m_mutex);
    m_frames.push_back(std::move(frame));
    m_arrived.notify_all();
}

void HelperPipe::OnFrame(std::function<void(uint32_t type)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<HelperPipe::Frame> HelperPipe::Frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

HelperPipe::Frame HelperPipe::WaitFor(uint32_t type, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    Frame found;
    // The scan runs from the front, so this returns the earliest frame of that type. On timeout,
    // `found` keeps its default.
    m_arrived.wait_for(lock, timeout, [&] {
        for (const Frame& frame : m_frames) {
            if (frame.type == type) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}
