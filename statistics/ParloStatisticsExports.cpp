#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ParloStatistics.h"
#include "ParloStatisticsApi.h"

namespace {

using statistics::ParloStatistics;

// The process's statistics object. Calls share the lock; Initialize and DestoryParloStatistics
// take it alone, so the object never goes away under a call in progress.
struct Current {
    std::shared_mutex lock;
    std::unique_ptr<ParloStatistics> object;
};

Current& TheCurrent() {
    static Current current;
    return current;
}

template <class Call>
int WithCurrent(Call call) {
    try {
        Current& current = TheCurrent();
        std::shared_lock lock(current.lock);
        return current.object ? call(*current.object) : 0;
    } catch (const std::exception&) {
        return 0;
    } catch (...) {
        return 0;
    }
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
        std::unique_lock lock(current.lock);
        // The replaced object is gone, its events spooled, before the new one takes any: the runs'
        // lines never interleave in a shared spool. Its logger's stop is bounded by the flush time-out.
        current.object.reset();
        current.object = std::move(created);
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
            std::unique_lock lock(current.lock);
            destroyed = std::move(current.object);
        }
        destroyed.reset();
    } catch (...) {
        // Nothing is left to report to.
    }
}
