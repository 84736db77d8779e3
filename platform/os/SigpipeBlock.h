#pragma once

#include <signal.h>

namespace os {

// While it lives, a write on this thread to a pipe or socket whose reader has gone fails with EPIPE
// instead of ending the whole process with SIGPIPE. The signal such a write raises is held back for
// this thread and consumed when the object goes, and the thread's signal mask is restored; the
// process-wide disposition of SIGPIPE, which belongs to the host, is never touched.
// Lives on the stack of the thread that writes; not movable.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_previousMask;
    bool m_wasPending = false;  // a SIGPIPE that was already pending is not ours to consume
};

}  // namespace os
