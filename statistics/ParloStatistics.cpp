/*
 * Records statistics events through a tavrin2 logger after checking their inputs, and keeps a set
 * of common attributes on that logger: client details, machine facts and the signed-in user.
 * Machine facts come from an EnvironmentProbe; StartWatching takes a first reading and subscribes
 * to display and address changes, and each newer reading that differs is kept under m_mutex and,
 * once a user is signed in, pushed as a fresh attribute set. UserLogin stores the user details,
 * refreshes the attributes and sets m_signedIn, which the event methods check without the mutex
 * before sending.
 */
#include "ParloStatistics.h"

#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "StatisticsTexts.h"
#include "tavrin2/Logger.h"

namespace statistics {
namespace {

constexpr int kLoggerLevel = 7;
constexpr std::size_t kMaxMonitors = 10;

// An upper bound on the fixed attributes plus one resolution per monitor up to kMaxMonitors, so
// building the list does not reallocate.
constexpr std::size_t kMostAttributes = 16 + kMaxMonitors;

// The current calendar time from std::time, written as whole-number text.
std::string Timestamp() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

bool AnyNull(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (text == nullptr) return true;
    }
    return false;
}

// Only 0 and 1 pass; 2 or -1 make the caller return 0.
bool RoomTypeValid(int32_t roomType) { return roomType >= 0 && roomType <= 1; }

}  // namespace

std::unique_ptr<ParloStatistics> ParloStatistics::Create(int32_t brand, int32_t env,
                                                         const char* clientVersion,
                                                         const char* clientFullVersion, const char* clientId,
                                                         const char* sdkVersion, const char* collector,
                                                         const char* spoolFolder, const char* appId,
                                                         ProbeSources sources) {
    // Brand must be 0 to 3 and env 0 to 2; brand 4, for example, returns nullptr before anything
    // is built.
    if (brand < 0 || brand > 3 || env < 0 || env > 2) return nullptr;
    if (AnyNull({clientVersion, clientFullVersion, clientId, sdkVersion, collector, spoolFolder, appId})) {
        return nullptr;
    }
    std::unique_ptr<ParloStatistics> created(new ParloStatistics(brand, env, std::move(sources)));
    // Every sign-in and event method returns 0 while this is false.
    created->m_initialized = true;
    created->m_clientVersion = clientVersion;
    created->m_clientFullVersion = clientFullVersion;
    created->m_clientId = clientId;
    created->m_sdkVersion = sdkVersion;
    // If build returns null, Create still returns the object; attribute refreshes then do nothing
    // and SendEvent sends nothing yet still returns 1.
    created->m_logger =
        tavrin2::Logger::Builder(appId, collector, spoolFolder).setLogLevel(kLoggerLevel).build();
    return created;
}

ParloStatistics::ParloStatistics(int32_t brand, int32_t env, ProbeSources sources)
    : m_brand(brand), m_env(env), m_probe(std::move(sources)) {}

ParloStatistics::~ParloStatistics() {
    // A watcher's refresh must not meet a logger that is already gone.
    m_probe.StopWatchers();
    m_logger.reset();
}

void ParloStatistics::StartWatching() {
    // The callback is installed before the first reading, so a change in between is not lost;
    // whichever reading has the higher serial is kept.
    m_probe.SetChangeCallback([this] { OnEnvironmentChanged(); });
    // Read once now, so that a sign-in finds facts kept and never asks the display server itself.
    EnvironmentProbe::Facts facts = m_probe.ReadFacts();
    // ReadFacts runs before m_mutex is taken, so a slow display server never holds up sign-ins or
    // events waiting on the mutex.
    std::lock_guard lock(m_mutex);
    TakeFactsLocked(std::move(facts));
}

bool ParloStatistics::LoggedInLocked() const { return !m_userId.empty() && !m_userName.empty(); }

// Serials from ReadFacts start at 1, so 0 means no reading has been taken yet.
bool ParloStatistics::HaveFacts() {
    std::lock_guard lock(m_mutex);
    return m_facts.serial != 0;
}

// Runs on a watcher thread; any std::exception from reading or refreshing is caught here so it
// never leaves that thread.
void ParloStatistics::OnEnvironmentChanged() {
    try {
        // Kept while signed out too: the next sign-in takes them instead of reading.
        EnvironmentProbe::Facts facts = m_probe.ReadFacts();
        std::lock_guard lock(m_mutex);
        // An address update that changed nothing (an IPv6 lifetime, say) makes no new attribute set.
        if (TakeFactsLocked(std::move(facts)) && LoggedInLocked()) RefreshCommonAttributesLocked();
    } catch (const std::exception&) {
        // The next change or sign-in refreshes again.
    }
}

bool ParloStatistics::TakeFactsLocked(EnvironmentProbe::Facts&& facts) {
    // A reading that finishes after a newer one was taken (serial 4 arriving after 5) is dropped;
    // the first reading taken always counts as a change, even if it matches the defaults.
    if (facts.serial <= m_facts.serial) return false;
    const bool changed = m_facts.serial == 0 || !facts.SameAs(m_facts);
    m_facts = std::move(facts);
    return changed;
}

void ParloStatistics::RefreshCommonAttributesLocked() {
    if (!m_logger) return;
    tavrin2::Logger::Attributes attributes;
    attributes.reserve(kMostAttributes);
    // The device model keeps the place it took at the first refresh; the others follow it after that.
    if (m_deviceModelSet) attributes.emplace_back("DeviceModel1", m_probe.DeviceModel());
    attributes.emplace_back("brand", BrandText(m_brand));
    attributes.emplace_back("env", EnvText(m_env));
    attributes.emplace_back("tzVer", m_clientVersion);
    attributes.emplace_back("tzFullVer", m_clientFullVersion);
    attributes.emplace_back("cpu", m_facts.cpuName);
    attributes.emplace_back("cpuCores", std::to_string(m_facts.processorCount));
    // Monitors beyond ten are left out; the names run "resolution", "resolution1" through
    // "resolution9".
    for (std::size_t index = 0; index < m_facts.monitorSizes.size() && index < kMaxMonitors; ++index) {
        const auto& size = m_facts.monitorSizes[index];
        attributes.emplace_back(index == 0 ? "resolution" : "resolution" + std::to_string(index),
                                std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    attributes.emplace_back("memorySize", std::to_string(m_facts.physicalMemory));
    attributes.emplace_back("clientId", m_clientId);
    attributes.emplace_back("sdkVer", m_sdkVersion);
    attributes.emplace_back("serviceLoc", m_serviceLocation);
    attributes.emplace_back("domainId", m_domainId);
    attributes.emplace_back("domain", m_domain);
    attributes.emplace_back("userName", m_userName);
    attributes.emplace_back("NetworkType1", m_facts.networkType);
    if (!m_deviceModelSet) attributes.emplace_back("DeviceModel1", m_probe.DeviceModel());
    // Set after the first list is built, so every later refresh puts DeviceModel1 first.
    m_deviceModelSet = true;
    m_logger->setAttributes(std::move(attributes), m_userId);
}

// Levels 0, 3, 4 and 5 map to f, e, w and i; every other value, 1, 2, 6 or 7 among them, goes to
// d.
void ParloStatistics::SendAtLevel(tavrin2::Logger& logger, int level, std::string_view event,
                                  Fields&& fields) {
    switch (level) {
        case 0:
            logger.f(event, std::move(fields));
            break;
        case 3:
            logger.e(event, std::move(fields));
            break;
        case 4:
            logger.w(event, std::move(fields));
            break;
        case 5:
            logger.i(event, std::move(fields));
            break;
        default:
            logger.d(event, std::move(fields));
            break;
    }
}

// A timestamp the caller already set is kept; the event is sent at info level, and the result is 1
// whether or not a logger exists.
int ParloStatistics::SendEvent(tavrin2::Logger::StaticName event, Fields&& fields) {
    fields.try_emplace("timestamp", Timestamp());
    if (m_logger) m_logger->send(tavrin2::Level::kInfo, event, std::move(fields));
    return 1;
}

int ParloStatistics::UserLogin(const char* serviceLocation, const char* domainId, const char* domain,
                               const char* userId, const char* userName) {
    if (AnyNull({serviceLocation, domainId, domain, userId, userName})) return 0;
    // The facts the last refresh read: a display server that does not answer holds up the
    // watcher's refresh, never the sign-in. Only an object that never read them (its watchers not
    // started) reads here, before the mutex.
    std::optional<EnvironmentProbe::Facts> facts;
    if (!HaveFacts()) facts = m_probe.ReadFacts();
    std::lock_guard lock(m_mutex);
    // Checked under the mutex, after any facts were read outside it.
    if (!m_initialized) return 0;
    m_serviceLocation = serviceLocation;
    m_domainId = domainId;
    m_domain = domain;
    m_userId = userId;
    m_userName = userName;
    // Facts read here still go through the serial check, so a newer reading a watcher took in the
    // meantime wins.
    if (facts) TakeFactsLocked(std::move(*facts));
    RefreshCommonAttributesLocked();
    // Signed in needs a non-empty user id and name; empty texts pass the null check, leave this
    // false, and the login event is still sent. The release store pairs with the acquire loads in
    // the event methods.
    m_signedIn.store(LoggedInLocked(), std::memory_order_release);
    return SendEvent("PARLOSTATISTICS-UserLogin", {});
}

int ParloStatistics::FeatureClick(const char* feature, const char* roomId, const char* conferenceId,
                                  int32_t roomType) {
    // Room fields are added only when both ids are non-empty, and roomType here goes to
    // RoomTypeText without the 0 to 1 check the other event methods make.
    if (feature == nullptr) return 0;
    if (!m_initialized || !m_signedIn.load(std::memory_order_acquire)) return 0;
    // Built in place: an initializer list would copy every pair twice.
    Fields fields;
    fields.try_emplace("feature", feature);
    if (roomId != nullptr && *roomId != '\0' && conferenceId != nullptr && *conferenceId != '\0') {
        fields.try_emplace("roomId", roomId);
        fields.try_emplace("conferenceId", conferenceId);
        fields.try_emplace("roomType", RoomTypeText(roomType));
    }
    return SendEvent("PARLOSTATISTICS-FeatureClick", std::move(fields));
}

int ParloStatistics::ConferenceStart(const char* roomId, const char* conferenceId, int32_t roomType) {
    if (AnyNull({roomId, conferenceId}) || !RoomTypeValid(roomType)) return 0;
    // The signed-in flag is read without m_mutex, so an event sent during a concurrent sign-in may
    // see the earlier state.
    if (!m_initialized || !m_signedIn.load(std::memory_order_acquire)) return 0;
    Fields fields;
    fields.try_emplace("roomId", roomId);
    fields.try_emplace("conferenceId", conferenceId);
    fields.try_emplace("roomType", RoomTypeText(roomType));
    return SendEvent("PARLOSTATISTICS-ConferenceStart", std::move(fields));
}

int ParloStatistics::VoipDeviceOpen(const char* clientDevice, const char* clientDeviceType,
                                    const char* roomId, const char* conferenceId, int32_t roomType) {
    if (AnyNull({clientDevice, clientDeviceType, roomId, conferenceId}) || !RoomTypeValid(roomType)) return 0;
    if (!m_initialized || !m_signedIn.load(std::memory_order_acquire)) return 0;
    Fields fields;
    fields.try_emplace("clientDevice", clientDevice);
    fields.try_emplace("clientDeviceType", clientDeviceType);
    fields.try_emplace("roomId", roomId);
    fields.try_emplace("conferenceId", conferenceId);
    fields.try_emplace("roomType", RoomTypeText(roomType));
    return SendEvent("PARLOSTATISTICS-VoipDeviceOpen", std::move(fields));
}

// Sent under the event name "PARLOSTATISTICS-ShareDoc"; as with the other event methods, a null
// text, a bad room type or a signed-out state returns 0.
int ParloStatistics::ShareDocChange(const char* docType, const char* roomId, const char* conferenceId,
                                    int32_t roomType) {
    if (AnyNull({docType, roomId, conferenceId}) || !RoomTypeValid(roomType)) return 0;
    if (!m_initialized || !m_signedIn.load(std::memory_order_acquire)) return 0;
    Fields fields;
    fields.try_emplace("docType", docType);
    fields.try_emplace("roomId", roomId);
    fields.try_emplace("conferenceId", conferenceId);
    fields.try_emplace("roomType", RoomTypeText(roomType));
    return SendEvent("PARLOSTATISTICS-ShareDoc", std::move(fields));
}

}  // namespace statistics
