#pragma once

#include <future>

#include "Asynchronous.h"

// Waits until every job queued so far on the job worker has run (jobs run in order, so a marker job
// queued now runs after them).
inline void DrainJobs() {
    struct Marker {
        std::promise<void> done;
        void Done() { done.set_value(); }
    } marker;
    std::future<void> done = marker.done.get_future();
    Asynchronous::Execute(&marker, &Marker::Done);
    done.wait();
}
