/*
 * Dispatches the reference server's control requests. Handle reads the whole body first, answering
 * 413 for one too large, then finds the handler for the exact path in a fixed table (404 if none)
 * and calls it with a Call that bundles the response, method, query and body. Each handler checks
 * the method and input and then changes DevState: ticket commands, endpoint faults, update
 * descriptions with their faults and signer, and package faults. The GET handlers instead answer
 * JSON arrays read from the journal, feedback, uploads and events. Command and Update share Keyed
 * for their set-or-forget pattern.
 */
#include "DevControl.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <functional>
#include <map>
#include <type_traits>

#include "DevDescriptionSigner.h"
#include "DevHttp.h"
#include "json_text/JsonText.h"

namespace {

// Setters treat PUT and POST alike; only PackageFault tells them apart afterwards.
bool IsPutOrPost(const std::string& method) { return method == "PUT" || method == "POST"; }

}  // namespace

DevControl::Handler DevControl::Route(const std::string& path) {
    // Built once on first use; lookup is an exact, case-sensitive match, so "/_dev/fault/" with a
    // trailing slash is 404.
    static const std::map<std::string, Handler> kRoutes = {
        {"/_dev/command", &DevControl::Command},
        {"/_dev/fault", &DevControl::Fault},
        {"/_dev/update", &DevControl::Update},
        {"/_dev/update-fault", &DevControl::UpdateFault},
        {"/_dev/update-signing", &DevControl::UpdateSigning},
        {"/_dev/package-fault", &DevControl::PackageFault},
        {"/_dev/journal", &DevControl::Journal},
        {"/_dev/feedback", &DevControl::Feedback},
        {"/_dev/uploads", &DevControl::Uploads},
        {"/_dev/events", &DevControl::Events},
    };
    const auto found = kRoutes.find(path);
    return found == kRoutes.end() ? nullptr : found->second;
}

void DevControl::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& path, const std::string& query) {
    // The body is read before routing, so an oversized body gets 413 even on a path that would be
    // 404.
    const DevBody body = DevHttp::ReadBody(request.stream(), nullptr, std::nullopt);
    if (body.tooLarge) {
        DevHttp::Send(response, 413, "");
        return;
    }
    const Handler handler = Route(path);
    if (!handler) {
        DevHttp::Send(response, 404, "");
        return;
    }
    (this->*handler)(Call{response, request.getMethod(), query, body.text});
}

bool DevControl::IsGet(const Call& call) {
    if (call.method == "GET") return true;
    DevHttp::Send(call.response, 405, "");
    return false;
}

void DevControl::Keyed(const Call& call, const char* parameter,
                       const std::function<bool(const std::string& key)>& set,
                       const std::function<void(const std::string& key)>& forget) {
    // A missing or empty key answers 400 before the method is looked at, so a GET without the
    // parameter gets 400, not 405.
    const std::string key = DevHttp::QueryParameter(call.query, parameter);
    if (key.empty()) {
        DevHttp::Send(call.response, 400, "");
    } else if (IsPutOrPost(call.method)) {
        DevHttp::Send(call.response, set(key) ? 200 : 400, "");
    } else if (call.method == "DELETE") {
        forget(key);
        DevHttp::Send(call.response, 200, "");
    } else {
        DevHttp::Send(call.response, 405, "");
    }
}

void DevControl::Command(const Call& call) {
    Keyed(
        call, "ticketId",
        [&](const std::string& ticket) {
            // The body is not parsed: any text, empty included, is kept verbatim, so this setter
            // never yields 400.
            m_state.SetCommand(ticket, call.body);
            return true;
        },
        [&](const std::string& ticket) { m_state.ClearCommand(ticket); });
}

void DevControl::Fault(const Call& call) {
    // DELETE clears the endpoint faults, the update-description faults and the package faults,
    // whatever the query.
    if (call.method == "DELETE") {
        m_state.ClearFaults();
        m_state.UpdateDescriptions().ClearFaults();
        m_state.Packages().ClearFaults();
        DevHttp::Send(call.response, 200, "");
        return;
    }
    const auto endpoint = DevEndpointFromName(DevHttp::QueryParameter(call.query, "endpoint"));
    const auto settings = ParseJson(call.body);
    // An unknown endpoint name, a body that is not a JSON object, or any method other than PUT,
    // POST or DELETE answers 400.
    if (!IsPutOrPost(call.method) || !endpoint || !settings || !settings->isObject()) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    const Json::Value& status = (*settings)["status"];
    const Json::Value& delay = (*settings)["delayMs"];
    const Json::Value& drop = (*settings)["dropAfterBytes"];
    const Json::Value& refuse = (*settings)["refuse"];
    const Json::Value& bomb = (*settings)["gzipBombBytes"];
    const Json::Value& trickle = (*settings)["trickle"];
    // Each member must be absent, null or of its own JSON kind: "refuse":"yes" or "status":2.5
    // answers 400.
    if ((!status.isNull() && !status.isInt()) || (!delay.isNull() && !delay.isInt()) ||
        (!drop.isNull() && !drop.isInt64()) || (!refuse.isNull() && !refuse.isBool()) ||
        (!bomb.isNull() && !bomb.isInt64()) || (!trickle.isNull() && !trickle.isBool())) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    DevFault fault;
    // An absent status becomes 0, which the range check below lets through.
    fault.status = status.isNull() ? 0 : status.asInt();
    fault.delayMs = delay.isNull() ? 0 : delay.asInt();
    // Negative byte counts clamp to 0, e.g. -5 becomes 0; an absent member leaves the DevFault
    // default.
    if (!drop.isNull()) fault.dropAfterBytes = std::max<std::int64_t>(0, drop.asInt64());
    fault.refuse = refuse.isBool() && refuse.asBool();
    if (!bomb.isNull()) fault.gzipBombBytes = std::max<std::int64_t>(0, bomb.asInt64());
    fault.trickle = trickle.isBool() && trickle.asBool();
    // A status of 99 or 600 answers 400; the fault is stored only after every check passes, so a
    // refused call leaves the earlier fault in place.
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    m_state.SetFault(*endpoint, fault);
    DevHttp::Send(call.response, 200, "");
}

void DevControl::Update(const Call& call) {
    auto& descriptions = m_state.UpdateDescriptions();
    Keyed(
        call, "source",
        [&](const std::string& source) {
            // The body must parse as a JSON object, but the raw text is what is stored, so its
            // formatting is kept.
            const auto description = ParseJson(call.body);
            if (!description || !description->isObject()) return false;
            descriptions.Set(source, call.body);
            return true;
        },
        [&](const std::string& source) { descriptions.Clear(source); });
}

void DevControl::UpdateFault(const Call& call) {
    auto& descriptions = m_state.UpdateDescriptions();
    if (call.method == "DELETE") {
        descriptions.ClearFaults();
        DevHttp::Send(call.response, 200, "");
        return;
    }
    const auto settings = ParseJson(call.body);
    if (!IsPutOrPost(call.method) || !settings || !settings->isObject()) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    const Json::Value& status = (*settings)["status"];
    const Json::Value& delay = (*settings)["delayMs"];
    const Json::Value& badJson = (*settings)["badJson"];
    const Json::Value& wrongKinds = (*settings)["wrongKinds"];
    if ((!status.isNull() && !status.isInt()) || (!delay.isNull() && !delay.isInt()) ||
        (!badJson.isNull() && !badJson.isBool()) || (!wrongKinds.isNull() && !wrongKinds.isBool())) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    DevUpdateFault fault;
    fault.status = status.isNull() ? 0 : status.asInt();
    // A negative delay clamps to 0 here, e.g. -200 becomes 0.
    fault.delayMs = delay.isNull() ? 0 : std::max(0, delay.asInt());
    fault.badJson = badJson.isBool() && badJson.asBool();
    fault.wrongKinds = wrongKinds.isBool() && wrongKinds.asBool();
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    // Without a source parameter, SetFault receives an empty string.
    descriptions.SetFault(DevHttp::QueryParameter(call.query, "source"), fault);
    DevHttp::Send(call.response, 200, "");
}

void DevControl::UpdateSigning(const Call& call) {
    auto& descriptions = m_state.UpdateDescriptions();
    if (call.method == "DELETE") {
        descriptions.SetSigner(std::nullopt);
        DevHttp::Send(call.response, 200, "");
        return;
    }
    const auto settings = ParseJson(call.body);
    const bool put = IsPutOrPost(call.method);
    if (!put || !settings || !settings->isObject() ||
        (!(*settings)["expiresInSeconds"].isNull() && !(*settings)["expiresInSeconds"].isInt())) {
        // Any other method answers 405 here, whereas PUT or POST with an unreadable body answers
        // 400.
        DevHttp::Send(call.response, put ? 400 : 405, "");
        return;
    }
    // An absent lifetime means 3600 seconds; a negative one is kept, making every expiry already
    // past.
    const long long lifetime =
        (*settings)["expiresInSeconds"].isInt() ? (*settings)["expiresInSeconds"].asInt() : 3600;
    // The key file is read again on each PUT, so a key replaced on disk takes effect on the next
    // signing call.
    auto signer =
        DevDescriptionSigner::FromKeyFile(m_state.DataDir() / DevDescriptionSigner::kKeyFileName, lifetime);
    if (!signer) {
        DevHttp::Send(call.response, 409, "no Ed25519 private key in the data folder's description-key.pem");
        return;
    }
    descriptions.SetSigner(std::move(signer));
    DevHttp::Send(call.response, 200, "");
}

void DevControl::PackageFault(const Call& call) {
    if (call.method == "DELETE") {
        m_state.Packages().ClearFaults();
        DevHttp::Send(call.response, 200, "");
        return;
    }
    const std::string name = DevHttp::QueryParameter(call.query, "name");
    const auto settings = ParseJson(call.body);
    if (!IsPutOrPost(call.method) || name.empty() || !settings || !settings->isObject()) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    DevPackageFault fault;
    bool valid = true;
    // A null member leaves the field's default; a non-integral one marks the call invalid;
    // otherwise the value is read as a 64-bit integer and cast to the field's own type.
    auto readInt = [&](const char* key, auto& field) {
        const Json::Value& value = (*settings)[key];
        if (value.isNull()) return;
        if (!value.isIntegral()) {
            valid = false;
            return;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(value.asInt64());
    };
    // A member of the wrong kind marks the call invalid and sets the field false.
    auto readBool = [&](const char* key, bool& field) {
        const Json::Value& value = (*settings)[key];
        if (value.isNull()) return;
        valid = valid && value.isBool();
        field = value.isBool() && value.asBool();
    };
    readInt("status", fault.status);
    readInt("corruptAt", fault.corruptAt);
    readInt("swapFrom", fault.swapFrom);
    readInt("swapTo", fault.swapTo);
    readInt("stallMs", fault.stallMs);
    readInt("extraBytes", fault.extraBytes);
    readInt("times", fault.times);
    readBool("truncate", fault.truncate);
    readBool("endless", fault.endless);
    readBool("closeAfterHeaders", fault.closeAfterHeaders);
    if (const Json::Value& redirect = (*settings)["redirect"]; !redirect.isNull()) {
        valid = valid && redirect.isString();
        fault.redirect = redirect.isString() ? redirect.asString() : "";
    }
    // Validation happens after every member is read, so a single 400 covers any bad member, a
    // status outside 100 to 599, or a negative count or stall.
    if (!valid || (fault.status != 0 && (fault.status < 100 || fault.status > 599)) || fault.times < 0 ||
        fault.stallMs < 0 || fault.extraBytes < 0) {
        DevHttp::Send(call.response, 400, "");
        return;
    }
    // Only POST goes to AddFault; PUT goes to SetFault.
    if (call.method == "POST") {
        m_state.Packages().AddFault(name, fault);
    } else {
        m_state.Packages().SetFault(name, fault);
    }
    DevHttp::Send(call.response, 200, "");
}

void DevControl::Journal(const Call& call) {
    if (!IsGet(call)) return;
    // An array value is used so that an empty list is written as [] rather than null.
    Json::Value list(Json::arrayValue);
    for (const auto& entry : m_state.Journal()) list.append(DevState::ToJson(entry));
    DevHttp::Send(call.response, 200, CompactJson(list));
}

void DevControl::Feedback(const Call& call) {
    if (!IsGet(call)) return;
    Json::Value list(Json::arrayValue);
    // A stored report that does not parse appends null, keeping the array's length equal to the
    // number of reports.
    for (const auto& report : m_state.Feedback()) list.append(ParseJson(report).value_or(Json::Value()));
    DevHttp::Send(call.response, 200, CompactJson(list));
}

void DevControl::Uploads(const Call& call) {
    if (!IsGet(call)) return;
    Json::Value list(Json::arrayValue);
    for (const auto& upload : m_state.Uploads()) list.append(DevState::ToJson(upload));
    DevHttp::Send(call.response, 200, CompactJson(list));
}

void DevControl::Events(const Call& call) {
    if (!IsGet(call)) return;
    DevHttp::Send(call.response, 200, CompactJson(m_state.Events().Snapshot()));
}
