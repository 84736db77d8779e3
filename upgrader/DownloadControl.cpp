/*
 * Writes and reads the download control record as one line of JSON through jsoncpp. Serialize
 * writes the package identity, its fragments and the verified sections as the list 0 to n-1. Parse
 * refuses oversized input and parses in strict mode with a nesting limit. It then checks the
 * members through a Reader, which keeps the first refusal reason in the caller's `why`. The
 * fragment sizes must add up to totalSize, and the verified list must be a leading run shorter
 * than the fragment list.
 */
#include "DownloadControl.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <limits>
#include <memory>
#include <set>

#include "Digest.h"

namespace {

// The format Serialize writes and the only one Parse accepts.
constexpr int kFormat = 1;

// A member check that records the first reason for refusal.
class Reader {
public:
    explicit Reader(std::string& why) : m_why(why) {}

    bool Fail(const std::string& reason) {
        // Only the first reason is kept, so later failures on the way out do not overwrite it.
        // Returning false lets callers return its result directly.
        if (m_why.empty()) m_why = reason;
        return false;
    }
    // The object holds all of `names`, and of `optional` at most those, and nothing else.
    bool HasExactly(const Json::Value& object, const std::set<std::string>& names, const std::string& what,
                    const std::set<std::string>& optional = {}) {
        // Unknown members are refused before missing ones, so a record with both is reported for
        // the unknown member.
        if (!object.isObject()) return Fail(what + " is not an object");
        for (const auto& name : object.getMemberNames()) {
            if (names.count(name) == 0 && optional.count(name) == 0)
                return Fail(what + " has the unknown member \"" + name + "\"");
        }
        for (const auto& name : names) {
            if (!object.isMember(name)) return Fail(what + " lacks \"" + name + "\"");
        }
        return true;
    }
    bool Text(const Json::Value& object, const char* key, std::string& target) {
        const Json::Value& value = object[key];
        if (!value.isString()) return Fail(std::string("\"") + key + "\" is not text");
        target = value.asString();
        return true;
    }
    bool Integer(const Json::Value& object, const char* key, int64_t low, int64_t high, int64_t& target) {
        const Json::Value& value = object[key];
        // isInt64 refuses text, fractions such as 1.5 and values outside int64; the range is
        // inclusive at both ends.
        if (!value.isInt64() || value.asInt64() < low || value.asInt64() > high)
            return Fail(std::string("\"") + key + "\" is not an integer from " + std::to_string(low) +
                        " to " + std::to_string(high));
        target = value.asInt64();
        return true;
    }
    // A SHA-256 is written only when the description gives one: present, it is a digest.
    bool OptionalSha256(const Json::Value& object, std::string& target) {
        // An absent member leaves the target empty, which is how the rest of the code marks "no
        // SHA-256".
        if (!object.isMember("sha256")) return true;
        const Json::Value& value = object["sha256"];
        if (!value.isString() || !nsUtility::IsSha256Text(value.asString()))
            return Fail("\"sha256\" is not 64 hexadecimal digits");
        target = value.asString();
        return true;
    }

private:
    std::string& m_why;
};

// The upper bound on sizes, which keeps the narrowing casts below within int32_t.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

bool ReadFragments(Reader& reader, const Json::Value& list, PackageIdentity& identity) {
    if (!list.isArray() || list.empty()) return reader.Fail("\"fragments\" is not a non-empty array");
    int64_t total = 0;
    for (const Json::Value& element : list) {
        if (!reader.HasExactly(element, {"index", "size", "hash"}, "a fragment", {"sha256"})) return false;
        int64_t index = 0;
        int64_t size = 0;
        FragmentIdentity fragment;
        if (!reader.Integer(element, "index", std::numeric_limits<int32_t>::min(), kInt32Max, index) ||
            !reader.Integer(element, "size", 1, kInt32Max, size) ||
            !reader.Text(element, "hash", fragment.hash) ||
            !reader.OptionalSha256(element, fragment.sha256)) {
            return false;
        }
        fragment.index = static_cast<int32_t>(index);
        fragment.size = static_cast<int32_t>(size);
        // Parse reads totalSize before the fragments, so the sum can be checked as it grows. With
        // totalSize 100 and sizes 60 and 50, the second fragment fails here.
        total += size;
        if (total > identity.totalSize) return reader.Fail("the fragments exceed \"totalSize\"");
        identity.fragments.push_back(std::move(fragment));
    }
    // With totalSize 100 and sizes 60 and 30, the loop ends at 90 and the record is refused.
    if (total != identity.totalSize) return reader.Fail("the fragments fall short of \"totalSize\"");
    return true;
}

bool ReadVerified(Reader& reader, const Json::Value& list, size_t sections, int32_t& verified) {
    if (!list.isArray()) return reader.Fail("\"verified\" is not an array");
    // The list must be strictly shorter than the fragment list: 4 fragments allow 0 to 3 entries,
    // since the last section is never recorded.
    if (list.size() >= sections) return reader.Fail("\"verified\" names every section or more");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        // Element i must be exactly i: [0,1,2] passes, while [0,2] and [1] are refused.
        if (!list[i].isUInt() || list[i].asUInt() != i)
            return reader.Fail("\"verified\" is not the leading run of sections 0, 1, 2, ...");
    }
    verified = static_cast<int32_t>(list.size());
    return true;
}

}  // namespace

std::string DownloadControl::Serialize() const {
    Json::Value root(Json::objectValue);
    root["format"] = kFormat;
    root["version"] = identity.version;
    root["totalSize"] = Json::Int64{identity.totalSize};
    root["hash"] = identity.hash;
    // An empty SHA-256 is left out, and OptionalSha256 reads an absent one back as empty, so a
    // record reads back to the same identity.
    if (!identity.sha256.empty()) root["sha256"] = identity.sha256;
    root["source"] = identity.source;
    Json::Value fragments(Json::arrayValue);
    for (const auto& fragment : identity.fragments) {
        Json::Value element(Json::objectValue);
        element["index"] = fragment.index;
        element["size"] = fragment.size;
        element["hash"] = fragment.hash;
        if (!fragment.sha256.empty()) element["sha256"] = fragment.sha256;
        fragments.append(std::move(element));
    }
    root["fragments"] = std::move(fragments);
    Json::Value verified(Json::arrayValue);
    // The only form ReadVerified accepts: verifiedSections 3 is written as [0,1,2].
    for (int32_t i = 0; i < verifiedSections; ++i) verified.append(i);
    root["verified"] = std::move(verified);
    // Texts come from the description as bytes; written as they are, they read back the same even when
    // they are not valid UTF-8 (escaping would replace them).
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root) + "\n";
}

std::optional<DownloadControl> DownloadControl::Parse(std::string_view bytes, std::string& why) {
    why.clear();
    Reader reader(why);
    // The size is checked before parsing, so oversized input is never parsed.
    if (bytes.size() > kMaxBytes) {
        reader.Fail("larger than " + std::to_string(kMaxBytes) + " bytes");
        return std::nullopt;
    }
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        // Strict mode refuses, among other things, comments, duplicate keys and text after the
        // root value.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        // The record needs a depth of three (root, fragment array, fragment object); deeper
        // nesting makes jsoncpp throw, which the catch below turns into a refusal.
        builder["stackLimit"] = 8;
        const std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
        std::string errors;
        if (!parser->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors)) {
            // Only the first line of jsoncpp's error text is kept as the reason.
            reader.Fail("not JSON: " + errors.substr(0, errors.find('\n')));
            return std::nullopt;
        }
        DownloadControl control;
        int64_t format = 0;
        // The order matters: totalSize is read before ReadFragments compares against it, and the
        // fragments are read before ReadVerified counts them. The chain stops at the first
        // failure, so `why` names it.
        if (!reader.HasExactly(root,
                               {"format", "version", "totalSize", "hash", "source", "fragments", "verified"},
                               "the control record", {"sha256"}) ||
            !reader.Integer(root, "format", kFormat, kFormat, format) ||
            !reader.Text(root, "version", control.identity.version) ||
            !reader.Integer(root, "totalSize", 1, kInt32Max, control.identity.totalSize) ||
            !reader.Text(root, "hash", control.identity.hash) ||
            !reader.OptionalSha256(root, control.identity.sha256) ||
            !reader.Text(root, "source", control.identity.source) ||
            !ReadFragments(reader, root["fragments"], control.identity) ||
            !ReadVerified(reader, root["verified"], control.identity.fragments.size(),
                          control.verifiedSections)) {
            return std::nullopt;
        }
        return control;
    } catch (const std::exception& error) {
        // jsoncpp throws on nesting deeper than the limit.
        reader.Fail(std::string("not JSON: ") + error.what());
        return std::nullopt;
    }
}
