/*
 * Keeps update descriptions, fault switches and signatures per source name under one mutex, and
 * builds the body or signature to answer. FaultFor falls back from a source's own switch to the
 * one stored under the empty name. Answer copies the description out under the lock, then may
 * retype its members and cut it in half. SignatureAnswer prefers a stored signature and otherwise
 * signs the current description outside the lock.
 */
#include "DevUpdateDescriptions.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>

namespace {

// The same members with values of another kind: text becomes a number, numbers and booleans text,
// arrays text, objects arrays.
std::string WithWrongKinds(const std::string& description) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(description.data(), description.data() + description.size(), &root, &errors) ||
        !root.isObject()) {
        // A description that does not parse, or is not an object, is answered as an empty array,
        // which is itself of the wrong kind.
        return "[]";
    }
    Json::Value changed(Json::objectValue);
    for (const auto& name : root.getMemberNames()) {
        // For example {"size":10,"version":"2"} becomes {"size":"text","version":7}.
        const Json::Value& value = root[name];
        if (value.isString()) {
            changed[name] = 7;
        } else if (value.isArray()) {
            changed[name] = "list";
        } else if (value.isObject()) {
            changed[name] = Json::Value(Json::arrayValue);
            changed[name].append(1);
        } else {
            changed[name] = "text";
        }
    }
    Json::StreamWriterBuilder writer;
    // Empty indentation writes the result on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, changed);
}

}  // namespace

void DevUpdateDescriptions::Set(const std::string& source, std::string description) {
    std::lock_guard lock(m_mutex);
    m_descriptions[source] = std::move(description);
}

void DevUpdateDescriptions::Clear(const std::string& source) {
    std::lock_guard lock(m_mutex);
    m_descriptions.erase(source);
}

void DevUpdateDescriptions::SetFault(const std::string& source, const DevUpdateFault& fault) {
    std::lock_guard lock(m_mutex);
    m_faults[source] = fault;
}

void DevUpdateDescriptions::ClearFaults() {
    std::lock_guard lock(m_mutex);
    m_faults.clear();
}

DevUpdateFault DevUpdateDescriptions::FaultFor(const std::string& source) const {
    std::lock_guard lock(m_mutex);
    if (auto own = m_faults.find(source); own != m_faults.end()) return own->second;
    // The empty name holds the switch for every source without its own.
    if (auto every = m_faults.find(""); every != m_faults.end()) return every->second;
    return {};
}

std::optional<std::string> DevUpdateDescriptions::Answer(const std::string& source,
                                                         const DevUpdateFault& fault) const {
    std::string description;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_descriptions.find(source);
        if (found == m_descriptions.end()) return std::nullopt;
        description = found->second;
    }
    // Retyping runs before the cut, so with both set the retyped text is halved; a 41-byte
    // description keeps its first 20 bytes.
    if (fault.wrongKinds) description = WithWrongKinds(description);
    if (fault.badJson) description = description.substr(0, description.size() / 2);
    return description;
}

void DevUpdateDescriptions::SetSigner(std::optional<DevDescriptionSigner> signer) {
    std::lock_guard lock(m_mutex);
    m_signer = std::move(signer);
}

void DevUpdateDescriptions::SetSignature(const std::string& source, std::string signature) {
    std::lock_guard lock(m_mutex);
    m_signatures[source] = std::move(signature);
}

void DevUpdateDescriptions::ClearSignature(const std::string& source) {
    std::lock_guard lock(m_mutex);
    m_signatures.erase(source);
}

std::optional<std::string> DevUpdateDescriptions::SignatureAnswer(const std::string& source) const {
    std::optional<DevDescriptionSigner> signer;
    std::string description;
    {
        std::lock_guard lock(m_mutex);
        // A stored signature wins even when there is no description or no signer.
        if (auto own = m_signatures.find(source); own != m_signatures.end()) return own->second;
        auto found = m_descriptions.find(source);
        if (!m_signer || found == m_descriptions.end()) return std::nullopt;
        signer = m_signer;
        description = found->second;
    }
    // Signing works on copies outside the lock, so a slow signer does not hold up the other calls.
    return signer->Sign(description);
}
