#pragma once

#include <cstdint>

// Marks the library's exports; the host sees a plain declaration. Everything else stays hidden.
#ifdef parlo_statistics_EXPORTS
#define PARLO_STATISTICS_API __attribute__((visibility("default")))
#else
#define PARLO_STATISTICS_API
#endif

// The meeting statistics library's interface for the host client. Every call except
// DestoryParloStatistics returns 1 when it was carried out and 0 when it was refused; a refused
// call changes nothing. Strings are NUL-terminated UTF-8.
//
// Threads: the event functions and UserLogin may be called from any thread. Initialize and
// DestoryParloStatistics wait for calls in progress to end, and must not be called from within
// one.

enum Parlo_Statistics_Brand : int32_t {
    Parlo_Statistics_Brand_Tz = 0,
    Parlo_Statistics_Brand_Vb = 1,
    Parlo_Statistics_Brand_Pkr = 2,
    Parlo_Statistics_Brand_Gov = 3,
};

enum Parlo_Statistics_Env : int32_t {
    Parlo_Statistics_Env_Real = 0,
    Parlo_Statistics_Env_Stage = 1,
    Parlo_Statistics_Env_Alpha = 2,
};

enum Parlo_Statistics_RoomType : int32_t {
    Parlo_Statistics_RoomType_1v1 = 0,
    Parlo_Statistics_RoomType_1vn = 1,
};

// Creates the process's statistics object (replacing an earlier one, which is flushed and
// destroyed) and starts watching the display and the network. The last three strings configure
// the report client: `collector` is the http(s) address events are posted to (empty: none),
// `spoolFolder` the folder of the spool file "events.jsonl" (empty: none), `appId` the name the
// events are filed under. Refused for a brand or env out of range or a null string.
PARLO_STATISTICS_API int Initialize(Parlo_Statistics_Brand brand, Parlo_Statistics_Env env,
                                    const char* clientVersion, const char* clientFullVersion,
                                    const char* clientId, const char* sdkVersion, const char* collector,
                                    const char* spoolFolder, const char* appId);

// Signs the user in (or switches user): refreshes the common attributes and sends the login
// event. The user counts as signed in once `userId` and `userName` are both non-empty; events
// are refused until then.
PARLO_STATISTICS_API int UserLogin(const char* serviceLocation, const char* domainId, const char* domain,
                                   const char* userId, const char* userName);

// `roomId` and `conferenceId` may be null; the room is reported only when both are non-empty.
PARLO_STATISTICS_API int FeatureClick(const char* feature, const char* roomId, const char* conferenceId,
                                      Parlo_Statistics_RoomType roomType);

PARLO_STATISTICS_API int ConferenceStart(const char* roomId, const char* conferenceId,
                                         Parlo_Statistics_RoomType roomType);

PARLO_STATISTICS_API int VoipDeviceOpen(const char* clientDevice, const char* clientDeviceType,
                                        const char* roomId, const char* conferenceId,
                                        Parlo_Statistics_RoomType roomType);

PARLO_STATISTICS_API int ShareDocChange(const char* docType, const char* roomId, const char* conferenceId,
                                        Parlo_Statistics_RoomType roomType);

// Stops the watchers, delivers what is queued (bounded in time) and destroys the statistics
// object; later calls are refused until the next Initialize.
// The misspelling is the exported name hosts already call; it is kept on purpose.
PARLO_STATISTICS_API void DestoryParloStatistics();
