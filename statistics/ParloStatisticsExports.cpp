#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ParloStatistics.h"
#include "ParloStatisticsApi.h"

namespace {

using statistics::ParloStatistics;

// The process's statistics object, reached by calls without a lock. The object sits in one of two
// slots; each slot counts the calls that may be using its object. A call counts itself in the slot it
// found current and then checks that it still is (else it leaves and looks again), so once a
// replacement has made the other slot current, only calls that started before that remain in the
// old slot, and the old object goes when its count reaches zero. Initialize and
// DestoryParloStatistics replace one at a time.
struct Slot {
    std::atomic<ParloStatistics*> object{nullptr};
    std::atomic<uint64_t> calls{0};
};

struct Current {
    std::mutex replacing;
    Slot slots[2];
    std::atomic<Slot*> current{&slots[0]};
};

Current& TheCurrent() {
    static Current current;
    return current;
}

Slot& EnterCurrent(Current& current) {
    for (;;) {
        Slot* slot = current.current.load();
        slot->calls.fetch_add(1);
        if (current.current.load() == slot) return *slot;
        slot->calls.fetch_sub(1);
    }
}

// Makes `next` the current object and hands back the one it replaced, which no call uses any more.
// The caller holds `replacing`.
std::unique_ptr<ParloStatistics> Replace(Current& current, std::unique_ptr<ParloStatistics> next) {
    Slot* old = current.current.load();
    Slot* fresh = old == &current.slots[0] ? &current.slots[1] : &current.slots[0];
    fresh->object.store(next.release());
    current.current.store(fresh);
    while (old->calls.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    return std::unique_ptr<ParloStatistics>(old->object.exchange(nullptr));
}

template <class Call>
int WithCurrent(Call call) {
    Slot& slot = EnterCurrent(TheCurrent());
    int result = 0;
    try {
        ParloStatistics* object = slot.object.load();
        if (object != nullptr) result = call(*object);
    } catch (...) {
        result = 0;
    }
    slot.calls.fetch_sub(1);
    return result;
}

}  // namespace

int Initialize(Parlo_Statistics_Brand brand, Parlo_Statistics_Env env, const char* clientVersion,
               const char* clientFullVersion, const char* clientId, const char* sdkVersion,
               const char* collector, const char* spoolFolder, const char* appId) {
    try {
        auto created =
            ParloStatistics::Create(brand, env, clientVersion, clientFullVersion, clientId, sdkVersion,
                                    collector, spoolFolder, appId, statistics::ProbeSources::System());
        if (!created) return 0;
        // Started before anything is replaced: when it fails, the call changes nothing.
        created->StartWatching();
        Current& current = TheCurrent();
        std::lock_guard lock(current.replacing);
        // The replaced object is gone, its events spooled, before the new one takes any: the runs'
        // lines never interleave in a shared spool. Its logger's stop is bounded by the flush time-out.
        Replace(current, nullptr).reset();
        Replace(current, std::move(created));
        return 1;
    } catch (const std::exception&) {
        return 0;
    } catch (...) {
        return 0;
    }
}

int UserLogin(const char* serviceLocation, const char* domainId, const char* domain, const char* userId,
              const char* userName) {
    return WithCurrent(
        [&](ParloStatistics& s) { return s.UserLogin(serviceLocation, domainId, domain, userId, userName); });
}

int FeatureClick(const char* feature, const char* roomId, const char* conferenceId,
                 Parlo_Statistics_RoomType roomType) {
    return WithCurrent(
        [&](ParloStatistics& s) { return s.FeatureClick(feature, roomId, conferenceId, roomType); });
}

int ConferenceStart(const char* roomId, const char* conferenceId, Parlo_Statistics_RoomType roomType) {
    return WithCurrent([&](ParloStatistics& s) { return s.ConferenceStart(roomId, conferenceId, roomType); });
}

int VoipDeviceOpen(const char* clientDevice, const char* clientDeviceType, const char* roomId,
                   const char* conferenceId, Parlo_Statistics_RoomType roomType) {
    return WithCurrent([&](ParloStatistics& s) {
        return s.VoipDeviceOpen(clientDevice, clientDeviceType, roomId, conferenceId, roomType);
    });
}

int ShareDocChange(const char* docType, const char* roomId, const char* conferenceId,
                   Parlo_Statistics_RoomType roomType) {
    return WithCurrent(
        [&](ParloStatistics& s) { return s.ShareDocChange(docType, roomId, conferenceId, roomType); });
}

void DestoryParloStatistics() {
    try {
        std::unique_ptr<ParloStatistics> destroyed;
        {
            Current& current = TheCurrent();
            std::lock_guard lock(current.replacing);
            destroyed = Replace(current, nullptr);
        }
        destroyed.reset();
    } catch (...) {
        // Nothing is left to report to.
    }
}
