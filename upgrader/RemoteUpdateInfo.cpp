/*
 * Fetches and parses the remote update description from an ordered list of download sources. The
 * first Load builds the list once, then fetches the description from the source at the current
 * index. The body is either parsed directly, or, when the verifier asks for checks, passed through
 * the signature check, Parse and the version check, in that order. Parse fills the description
 * fields and refuses a description older than what is installed. DecidePolicy and AdvanceFragment
 * then work from the parsed filters and fragments.
 */
#include "RemoteUpdateInfo.h"

#include <json/reader.h>
#include <json/value.h>

#include <charconv>
#include <exception>
#include <memory>
#include <optional>

#include "HttpClient.h"
#include "HttpHead.h"
#include "LogPipe.h"
#include "UpgraderSettings.h"
#include "VersionCompare.h"
#include "json_text/JsonText.h"
#include "os/Utf8.h"

namespace {

// AddSource places a backup behind every source whose seq is equal or higher. So a backup with seq
// 1000 follows the primary source, and one with seq 1001 goes before it.
constexpr int32_t kPrimarySeq = 1000;

// A member that must be text when present: false when it holds another kind; absent gives "".
bool ReadText(const Json::Value& object, const char* key, std::string& target) {
    // On a const Json::Value, indexing a missing key yields a null value, so an absent member and
    // an explicit JSON null are treated alike.
    const Json::Value& value = object[key];
    if (value.isNull()) {
        target.clear();
        return true;
    }
    if (!value.isString()) return false;
    target = value.asString();
    return true;
}

// A member that must be an integer when present: false when it holds another kind; absent gives 0.
bool ReadInteger(const Json::Value& object, const char* key, int32_t& target) {
    const Json::Value& value = object[key];
    if (value.isNull()) {
        target = 0;
        return true;
    }
    if (!value.isInt()) return false;
    target = value.asInt();
    return true;
}

// A backup "seq": an integer, or text holding one; anything else counts as 1.
int32_t ReadSeq(const Json::Value& value) {
    if (value.isInt()) return value.asInt();
    if (value.isString()) {
        const std::string text = value.asString();
        int32_t seq = 0;
        // Only text that is wholly an in-range integer counts. "12" gives 12. "12a" stops early
        // and "99999999999" overflows, so both give 1, as does "". "-5" gives -5, which
        // BuildSources then skips.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seq);
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return seq;
    }
    return 1;
}

// Any other word, including the "" of an absent "type", maps to Other.
UpdatePolicy PolicyFromWord(const std::string& word) {
    if (word == "donot") return UpdatePolicy::DoNotUpdate;
    if (word == "force") return UpdatePolicy::Force;
    if (word == "recommend") return UpdatePolicy::Recommend;
    return UpdatePolicy::Other;
}

}  // namespace

RemoteUpdateInfo::RemoteUpdateInfo(HttpClient* client, const UpgraderSettings& settings)
    : m_client(client), m_settings(settings) {}

std::shared_ptr<BackupUrlInfo> RemoteUpdateInfo::CurrentSource() const {
    // A negative index or one past the end gives an empty pointer, which Load reports as no source
    // left.
    if (m_sourceIndex < 0 || static_cast<size_t>(m_sourceIndex) >= m_sources.size()) return {};
    return m_sources[static_cast<size_t>(m_sourceIndex)];
}

void RemoteUpdateInfo::AddSource(std::shared_ptr<BackupUrlInfo> source) {
    // The scan passes every source with an equal or higher seq. Starting from [1000], adding 5,
    // then 1200, then a second 5 gives [1200, 1000, 5, 5], with the earlier 5 kept first.
    auto position = m_sources.begin();
    while (position != m_sources.end() && (*position)->seq >= source->seq) ++position;
    m_sources.insert(position, std::move(source));
}

void RemoteUpdateInfo::BuildSources() {
    // The flag is set before parsing, so Load builds the list at most once, even when the backup
    // list is unusable.
    m_sourcesBuilt = true;
    if (!m_settings.downloadInfoUrl.empty() && !m_settings.downloadUrl.empty()) {
        m_sources.push_back(std::make_shared<BackupUrlInfo>(
            BackupUrlInfo{kPrimarySeq, m_settings.downloadInfoUrl, m_settings.downloadUrl}));
    }
    // When the backup list does not parse as a JSON array, only the primary source (if any)
    // remains.
    const auto list = ParseJson(m_settings.downloadInfoBackupUrl);
    if (!list || !list->isArray()) return;
    for (const Json::Value& element : *list) {
        // A non-object element ends the scan, so every element after it is ignored. Elements
        // missing members are only skipped.
        if (!element.isObject()) break;
        if (!element.isMember("metaUrl") || !element.isMember("appUrl") || !element.isMember("seq")) continue;
        const Json::Value& metaUrl = element["metaUrl"];
        const Json::Value& appUrl = element["appUrl"];
        if (!metaUrl.isString() || !appUrl.isString() || metaUrl.asString().empty() ||
            appUrl.asString().empty()) {
            continue;
        }
        const int32_t seq = ReadSeq(element["seq"]);
        if (seq < 0) continue;
        AddSource(std::make_shared<BackupUrlInfo>(BackupUrlInfo{seq, metaUrl.asString(), appUrl.asString()}));
    }
}

int RemoteUpdateInfo::Load() {
    // Load reads the source index but never moves it; a failed fetch is retried by whoever changes
    // the index.
    if (!m_sourcesBuilt) BuildSources();
    const auto source = CurrentSource();
    if (!source) {
        LogErrorLine("no backup can use");
        return kFailed;
    }
    LogInfoLine("getRemoteFile try backup ver url " + source->metaUrl);
    HttpHead head(HttpHead::VERB_GET);
    head.m_url = source->metaUrl;
    head.m_maxBodyBytes = kMaxDescriptionBytes;
    std::string body;
    // Bodies longer than kMaxDescriptionBytes are refused by the client and come back as
    // REQUEST_TOO_LARGE.
    const RequestStatus status = m_client->SendRequestAndWait(head, body);
    // Kept apart from kFailed so the caller can apply the client settings and call Load again.
    if (status == REQUEST_NOT_INITIALIZED) {
        LogErrorLine("RemoteUpdateInfo::Load return");
        return kClientNotInitialized;
    }
    if (status == REQUEST_TOO_LARGE) {
        LogErrorLine("update description refused: longer than " + std::to_string(kMaxDescriptionBytes) +
                     " bytes url: " + source->metaUrl);
        return kFailed;
    }
    if (status != REQUEST_SUCCEEDED) {
        LogErrorLine("getRemoteFile fail. rqStatus: " + std::to_string(static_cast<int>(status)) +
                     " url: " + source->metaUrl);
        return kFailed;
    }
    LogInfoLine("getRemoteFile try backup ver url success " + source->metaUrl);
    if (!m_verifier.IsRequired()) return Parse(body);
    return Verify(source->metaUrl, body);
}

int RemoteUpdateInfo::Verify(const std::string& url, const std::string& body) {
    // The verifier calls this to fetch the signature. Its body is capped at kMaxSignatureBytes,
    // and any status other than success gives nullopt.
    const auto fetchSignature = [this](const std::string& signatureUrl) -> std::optional<std::string> {
        HttpHead head(HttpHead::VERB_GET);
        head.m_url = signatureUrl;
        head.m_maxBodyBytes = DescriptionVerifier::kMaxSignatureBytes;
        std::string signature;
        const RequestStatus status = m_client->SendRequestAndWait(head, signature);
        if (status != REQUEST_SUCCEEDED) {
            LogErrorLine("description signature fetch fail. rqStatus: " +
                         std::to_string(static_cast<int>(status)) + " url: " + signatureUrl);
            return std::nullopt;
        }
        return signature;
    };
    // An empty reason means the signature was accepted. The body is parsed only after that.
    if (const std::string why = m_verifier.CheckSignature(url, body, fetchSignature); !why.empty()) {
        LogErrorLine("update description refused: " + why + " url: " + url);
        return kFailed;
    }
    const int parsed = Parse(body);
    if (parsed != kLoaded) return parsed;
    // The version check needs m_version, so it runs after Parse. On refusal, m_parsed is cleared,
    // but the parsed fields keep their new values.
    if (const std::string why = m_verifier.CheckVersion(m_version); !why.empty()) {
        m_parsed = false;
        LogErrorLine("update description refused: " + why + " url: " + url);
        return kFailed;
    }
    LogInfoLine("update description signature verified, version " + m_version + " url: " + url);
    // The version is recorded only once both the signature and the version checks have passed.
    m_verifier.RecordVersion(m_version);
    return kLoaded;
}

int RemoteUpdateInfo::Parse(const std::string& body) {
    auto fail = [] {
        LogErrorLine("ParseRemoteFile fail.");
        return kFailed;
    };
    const auto root = ParseJson(body);
    if (!root || !root->isObject()) return fail();
    // The fields are read in this order. When one has the wrong kind, the fields read before it
    // have already been overwritten.
    if (!ReadText(*root, "version", m_version) || !ReadText(*root, "minversion", m_minversion) ||
        !ReadText(*root, "link", m_link) || !ReadText(*root, "hash", m_hash) ||
        !ReadText(*root, "sha256", m_sha256)) {
        return fail();
    }

    const std::string installed = os::ToUtf8(m_settings.version);
    // A description whose version compares below the installed one is refused outright.
    if (ComparePartwise(installed, m_version) > 0) {
        LogErrorLine("download meta file failed velmo version :" + installed +
                     " download version:" + m_version + body);
        return kFailed;
    }
    // A source that keeps answering with what is installed may be holding updates back.
    if (!m_version.empty() && ComparePartwise(installed, m_version) == 0) {
        LogInfoLine("possible freeze: the description's version " + m_version + " is the installed version " +
                    installed);
    }

    // This member and the optional sections below replace their old values only when present. A
    // description without them leaves the previous load's values in place.
    if (root->isMember("verification") && !ReadText(*root, "verification", m_verification)) return fail();

    if (root->isMember("releasenotes")) {
        const Json::Value& notes = (*root)["releasenotes"];
        if (!notes.isObject()) return fail();
        m_releaseNotes.clear();
        for (const auto& name : notes.getMemberNames()) {
            // A non-text note fails the whole parse and leaves m_releaseNotes partly filled.
            if (!notes[name].isString()) return fail();
            m_releaseNotes.emplace_back(name, notes[name].asString());
        }
    }

    if (root->isMember("filter")) {
        const Json::Value& filters = (*root)["filter"];
        if (!filters.isArray()) return fail();
        m_filters.clear();
        for (const Json::Value& element : filters) {
            UpdateFilter filter;
            std::string type;
            if (!element.isObject() || !ReadText(element, "from", filter.from) ||
                !ReadText(element, "to", filter.to) || !ReadText(element, "type", type)) {
                return fail();
            }
            filter.type = PolicyFromWord(type);
            m_filters.push_back(std::move(filter));
        }
    }

    if (root->isMember("totalSize")) {
        const Json::Value& size = (*root)["totalSize"];
        // A totalSize that is not an int gives 0 instead of failing the parse.
        m_totalSize = size.isInt() ? size.asInt() : 0;
    }

    if (root->isMember("fragments")) {
        const Json::Value& fragments = (*root)["fragments"];
        if (!fragments.isArray()) return fail();
        m_fragments.clear();
        // Fresh fragments start with done false, and the first one becomes current. An empty array
        // leaves no current fragment.
        m_currentFragment.reset();
        for (const Json::Value& element : fragments) {
            auto fragment = std::make_shared<UpdateFragment>();
            if (!element.isObject() || !ReadInteger(element, "index", fragment->index) ||
                !ReadText(element, "hash", fragment->hash) ||
                !ReadText(element, "sha256", fragment->sha256) ||
                !ReadInteger(element, "size", fragment->size)) {
                return fail();
            }
            m_fragments.push_back(std::move(fragment));
        }
        if (!m_fragments.empty()) m_currentFragment = m_fragments.front();
    }

    m_parsed = true;
    LogInfoLine("Update::ParseRemoteFile success." + body);
    return kLoaded;
}

UpdatePolicy RemoteUpdateInfo::DecidePolicy(const std::string& localVersion) const {
    // The equality here is on the strings, not on dotted versions. A filter applies when both
    // comparisons are negative, so its ends are exclusive. The first filter that applies wins, and
    // when none applies the answer is Force.
    if (m_version.empty() || localVersion == m_version) return UpdatePolicy::DoNotUpdate;
    for (const auto& filter : m_filters) {
        if (CompareDottedVersion(filter.from, localVersion) < 0 &&
            CompareDottedVersion(localVersion, filter.to) < 0) {
            return filter.type;
        }
    }
    return UpdatePolicy::Force;
}

std::shared_ptr<UpdateFragment> RemoteUpdateInfo::AdvanceFragment() {
    // With no fragments, or none current, the current one is returned unchanged. For fragments A,
    // B, C with A current, one call makes B current; after C is done, the result is empty.
    if (m_fragments.empty() || !m_currentFragment) return m_currentFragment;
    m_currentFragment->done = true;
    m_currentFragment.reset();
    for (const auto& fragment : m_fragments) {
        if (!fragment->done) {
            m_currentFragment = fragment;
            break;
        }
    }
    return m_currentFragment;
}
