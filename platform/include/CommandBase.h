#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SkeinExport.h"
#include "VersionUrl.h"

// Command type values. 9999 marks a command restored from a saved state; it is never dispatched.
enum CommandType : int32_t {
    kStartCommand = 10,
    kSendCommand = 30,
    kResetCommand = 40,
    kClearCommand = 60,
    kEndCommand = 100,
    kReCollectCommand = 150,
    kRestoredCommand = 9999,
};

// One log-collection command of the command server.
//
// Command JSON (UTF-8 object, as the command server sends it and as WriteToJson writes it):
//   {
//     "type":        10,                      integer, required: the command type above
//     "selfId":      1234567890123,           integer (64-bit): the collection request
//     "ticketId":    "3f786850e387550f...",   string: the addressed user on the addressed device
//     "trackNo":     "T-0001",                string: one delivery of the request
//     "receiveTime": 1700000000000,           integer: ms since 1970-01-01 UTC when the tool got it
//                                             (written by the tool; servers leave it out)
//     "skeinVersion":     {"packageUrl": "https://.../Skein.zip",
//                          "manifestUrl": "https://.../manifest.json"},   optional: newer tool
//     "skeinVersionList": [{"packageUrl": ..., "manifestUrl": ...}, ...] optional: fall-backs
//   }
// A command poll answers with the command inside an envelope whose other members are ignored:
//   {"code": 0, "data": { ...command... }}
// SkeinParser::ParseCommand accepts both the bare command and the envelope. Missing or mistyped
// optional members read as 0, "" or empty; an integer may also arrive as a decimal string.
//
// A command is a plain value: created by SkeinParser::ParseCommand (or with type 9999 to restore a
// saved one), held by std::shared_ptr, not synchronised (one thread at a time).
class SKEIN_API CommandBase {
public:
    explicit CommandBase(int32_t type);
    virtual ~CommandBase();

    std::wstring GetTicketId() const;
    std::wstring GetTrackNo() const;
    void SetReceiveTime(int64_t millisecondsSinceEpoch);
    VersionUrl GetSkeinVersion() const;
    std::vector<VersionUrl> GetSkeinVersionList() const;

    // Writes every member of the schema above into `out` (replacing its members of those names).
    virtual void WriteToJson(Json::Value& out) const;
    // Takes every member of the schema except "type" from `in`: the command keeps its own type, so
    // a command restored with type 9999 stays 9999. False (and nothing taken) when `in` is not an
    // object.
    virtual bool FillFromJson(const Json::Value& in);

    int32_t m_commandType;
    int64_t m_selfId = 0;
    int64_t m_receiveTime = 0;

protected:
    std::string m_ticketId;
    std::string m_trackNo;
    VersionUrl m_skeinVersion;
    std::vector<VersionUrl> m_skeinVersionList;
};
