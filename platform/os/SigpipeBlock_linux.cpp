/*
 * Blocks SIGPIPE for the calling thread only while the object lives and consumes a SIGPIPE raised
 * in that time before the old mask returns; the pending check at construction keeps a signal that
 * was already waiting from being swallowed.
 */
#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "os/SigpipeBlock.h"

namespace os {
namespace {

sigset_t OnlySigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool SigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
    const sigset_t sigpipe = OnlySigpipe();
    pthread_sigmask(SIG_BLOCK, &sigpipe, &m_previousMask);
    // Checked after blocking, so a SIGPIPE that arrives from here on counts as ours, and one
    // pending before this line is left for the previous mask to deliver.
    m_wasPending = SigpipePending();
}

SigpipeBlock::~SigpipeBlock() {
    if (!m_wasPending && SigpipePending()) {
        const sigset_t sigpipe = OnlySigpipe();
        // A zero timeout makes sigtimedwait take the pending signal or return at once; it never
        // waits. Only EINTR retries.
        const timespec now{0, 0};
        while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // The mask is restored after the signal is consumed, so unblocking does not deliver it to the
    // thread.
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

}  // namespace os
