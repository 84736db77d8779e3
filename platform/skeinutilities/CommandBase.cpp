/*
 * Maps the shared fields of a command to and from a jsoncpp object under fixed key names. Writing
 * sets every key, and writes the version list as an array even when it is empty. Reading accepts
 * missing or mistyped values and takes 0, an empty string or a default VersionUrl in their place,
 * so a partial message still fills the object. The command type is written but never read back,
 * since the constructor fixes it.
 */
#include "CommandBase.h"

#include <charconv>

#include "StringConvert.h"

namespace {

constexpr char kType[] = "type";
constexpr char kSelfId[] = "selfId";
constexpr char kTicketId[] = "ticketId";
constexpr char kTrackNo[] = "trackNo";
constexpr char kReceiveTime[] = "receiveTime";
constexpr char kSkeinVersion[] = "skeinVersion";
constexpr char kSkeinVersionList[] = "skeinVersionList";
constexpr char kPackageUrl[] = "packageUrl";
constexpr char kManifestUrl[] = "manifestUrl";

// Servers are not consistent about numbers: an id may come as a JSON integer or as its decimal text.
int64_t ReadInt64(const Json::Value& object, const char* key) {
    // Indexing a const Json::Value gives a null value for a missing key, so a missing key falls
    // through every check to 0.
    const Json::Value& value = object[key];
    if (value.isInt64()) {
        return value.asInt64();
    }
    if (value.isUInt64()) {
        return static_cast<int64_t>(value.asUInt64());
    }
    if (value.isString()) {
        const std::string text = value.asString();
        int64_t parsed = 0;
        // The whole text must parse: "42" gives 42, while "42x", " 42" or "" give 0, since
        // from_chars neither skips spaces nor accepts trailing characters.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error == std::errc() && end == text.data() + text.size()) {
            return parsed;
        }
    }
    return 0;
}

std::string ReadString(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    // A number stored under a string key reads as empty; it is not converted.
    return value.isString() ? value.asString() : std::string();
}

VersionUrl ReadVersionUrl(const Json::Value& value) {
    VersionUrl url;
    if (value.isObject()) {
        url.packageUrl = ReadString(value, kPackageUrl);
        url.manifestUrl = ReadString(value, kManifestUrl);
    }
    return url;
}

Json::Value WriteVersionUrl(const VersionUrl& url) {
    Json::Value value(Json::objectValue);
    value[kPackageUrl] = url.packageUrl;
    value[kManifestUrl] = url.manifestUrl;
    return value;
}

}  // namespace

CommandBase::CommandBase(int32_t type) : m_commandType(type) {}

CommandBase::~CommandBase() = default;

std::wstring CommandBase::GetTicketId() const { return StringToWString(m_ticketId); }

std::wstring CommandBase::GetTrackNo() const { return StringToWString(m_trackNo); }

void CommandBase::SetReceiveTime(int64_t millisecondsSinceEpoch) { m_receiveTime = millisecondsSinceEpoch; }

VersionUrl CommandBase::GetSkeinVersion() const { return m_skeinVersion; }

std::vector<VersionUrl> CommandBase::GetSkeinVersionList() const { return m_skeinVersionList; }

void CommandBase::WriteToJson(Json::Value& out) const {
    try {
        // A non-object `out` is replaced whole, while an existing object keeps its other keys and
        // only the ones below are overwritten.
        if (!out.isObject()) {
            out = Json::Value(Json::objectValue);
        }
        out[kType] = m_commandType;
        out[kSelfId] = Json::Int64(m_selfId);
        out[kTicketId] = m_ticketId;
        out[kTrackNo] = m_trackNo;
        out[kReceiveTime] = Json::Int64(m_receiveTime);
        out[kSkeinVersion] = WriteVersionUrl(m_skeinVersion);
        // Built as an explicit array so an empty list is written as [] rather than null.
        Json::Value list(Json::arrayValue);
        for (const VersionUrl& url : m_skeinVersionList) {
            list.append(WriteVersionUrl(url));
        }
        out[kSkeinVersionList] = list;
    } catch (...) {
        // jsoncpp only throws on type misuse, which the checks above rule out.
    }
}

bool CommandBase::FillFromJson(const Json::Value& in) {
    try {
        if (!in.isObject()) {
            return false;
        }
        m_selfId = ReadInt64(in, kSelfId);
        m_receiveTime = ReadInt64(in, kReceiveTime);
        m_ticketId = ReadString(in, kTicketId);
        m_trackNo = ReadString(in, kTrackNo);
        m_skeinVersion = ReadVersionUrl(in[kSkeinVersion]);
        // Cleared first so that filling the object a second time replaces the list instead of
        // appending to it.
        m_skeinVersionList.clear();
        const Json::Value& list = in[kSkeinVersionList];
        if (list.isArray()) {
            for (const Json::Value& entry : list) {
                m_skeinVersionList.push_back(ReadVersionUrl(entry));
            }
        }
        // Any object counts as success, even one that carries none of the keys.
        return true;
    } catch (...) {
        return false;
    }
}
