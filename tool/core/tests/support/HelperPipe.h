#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IAgentReqEvent.h"

// The helper's end of the pipes, for tests: listens on the helper's pipe and records every frame the
// tool sends (type, sender id, payload).
class HelperPipe : public IAgentReqEvent {
public:
    struct Frame {
        uint32_t type = 0;
        uint32_t senderId = 0;
        std::string payload;
    };

    HelperPipe();
    ~HelperPipe() override;

    void HandleNamedPipeMessage(uint32_t type, const char* data) override;

    // `hook` runs on the listener's thread for each frame as it arrives, before the frame is recorded
    // (so before WaitFor sees it): what it looks at is seen at the moment the tool sent the frame.
    void OnFrame(std::function<void(uint32_t type)> hook);
    std::vector<Frame> Frames() const;
    // Blocks up to `timeout` until a frame of `type` has arrived; that frame, or one of type 0.
    Frame WaitFor(uint32_t type, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Frame> m_frames;
    std::function<void(uint32_t type)> m_hook;
};
