/*
 * Answers one request of the reference server. The URI is split into path and query, and /_dev/
 * paths go to DevControl. Other paths go to HandleEndpoint, which finds the route in a static
 * table, reads the endpoint's fault switch and starts a journal entry. It then reads the body (an
 * upload goes to a temporary file), lets AnswerFault answer instead, or calls the route's member
 * function. Each route returns an Answer; when the route did not stream the answer itself,
 * HandleEndpoint records the journal entry and sends the status and body. Any exception becomes a
 * 500 if nothing has been sent yet.
 */
#include "DevRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "DevControl.h"
#include "DevGunzip.h"
#include "DevHostileAnswer.h"
#include "json_text/JsonText.h"

namespace {

// The storage path below the prefix as a relative path, or nothing when it would leave the storage
// folder or names nothing.
std::optional<std::filesystem::path> SafeRelativePath(const std::string& text) {
    // Empty segments are skipped, so "a//b" and a leading slash are accepted. "logs/2/x.zip" gives
    // logs/2/x.zip, while "a/../b" or any backslash gives nullopt. Empty text or "///" also gives
    // nullopt.
    std::filesystem::path result;
    std::stringstream segments(text);
    std::string segment;
    while (std::getline(segments, segment, '/')) {
        if (segment.empty()) continue;
        if (segment == "." || segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
        result /= segment;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// Unlike the package folder rule in DevPackages, a leading dot other than "." and ".." is allowed.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Two random_device values in hex give concurrent uploads different temporary file names in the
// same folder.
std::string RandomSuffix() {
    std::random_device device;
    std::ostringstream text;
    text << std::hex << device() << device();
    return text.str();
}

// What the journal keeps of a request before its body is read; the Cookie header only as a digest.
DevJournalEntry JournalEntry(const Poco::Net::HTTPServerRequest& request, DevEndpoint endpoint,
                             const std::string& path, const std::string& query) {
    DevJournalEntry entry;
    entry.endpoint = endpoint;
    entry.method = request.getMethod();
    entry.path = path;
    entry.query = query;
    for (const auto& [name, value] : request) {
        // The match ignores case, so "cookie" is hashed too.
        if (Poco::icompare(name, "Cookie") == 0) {
            entry.headers.emplace_back(name, "sha256:" + DevHttp::Sha256Hex(value));
        } else {
            entry.headers.emplace_back(name, value);
        }
    }
    return entry;
}

// Errors are ignored, and clearing the path makes a second call do nothing; AnswerFault and
// HandleEndpoint may both call it for one request.
void RemoveIncoming(std::filesystem::path& incoming) {
    std::error_code ec;
    if (!incoming.empty()) std::filesystem::remove(incoming, ec);
    incoming.clear();
}

}  // namespace

DevRequestHandler::DevRequestHandler(std::shared_ptr<DevState> state, const DevRoutes& routes,
                                     const std::atomic<bool>& stopping)
    : m_state(std::move(state)), m_routes(routes), m_stopping(stopping) {}

void DevRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    try {
        const std::string& uri = request.getURI();
        // The path is used as it arrives, without percent-decoding.
        const auto mark = uri.find('?');
        const std::string path = uri.substr(0, mark);
        const std::string query = mark == std::string::npos ? std::string() : uri.substr(mark + 1);
        // This check runs before any route, so a route configured below /_dev/ is never reached.
        if (path.rfind("/_dev/", 0) == 0) {
            DevControl(*m_state).Handle(request, response, path, query);
        } else {
            HandleEndpoint(request, response, path, query);
        }
    } catch (const std::exception&) {
        if (!response.sent()) DevHttp::Send(response, 500, "");
    } catch (...) {
        if (!response.sent()) DevHttp::Send(response, 500, "");
    }
}

const DevRequestHandler::Route* DevRequestHandler::RouteFor(const std::string& path) const {
    // The first route that matches answers: whole paths before prefixes.
    static const Route kRoutes[] = {
        {DevEndpoint::Command, &DevRoutes::commandPath, false, &DevRequestHandler::ServeCommand},
        {DevEndpoint::Feedback, &DevRoutes::feedbackPath, false, &DevRequestHandler::ServeFeedback},
        {DevEndpoint::Events, &DevRoutes::eventsPath, false, &DevRequestHandler::ServeEvents},
        {DevEndpoint::Events, &DevRoutes::otlpLogsPath, false, &DevRequestHandler::ServeEvents},
        {DevEndpoint::Storage, &DevRoutes::storagePrefix, true, &DevRequestHandler::ServeStorage},
        {DevEndpoint::Update, &DevRoutes::updatePrefix, true, &DevRequestHandler::ServeUpdate},
        {DevEndpoint::ToolPackage, &DevRoutes::toolPackagePrefix, true, &DevRequestHandler::ServeToolPackage},
        {DevEndpoint::Package, &DevRoutes::packagePrefix, true, &DevRequestHandler::ServePackage},
    };
    for (const Route& route : kRoutes) {
        const std::string& where = m_routes.*route.where;
        // A prefix route catches every path that starts with it, so a short prefix such as "/"
        // would take all paths not matched earlier.
        if (route.prefix ? path.rfind(where, 0) == 0 : path == where) return &route;
    }
    return nullptr;
}

// Same 10 ms polling as the package stall, so a stopping server ends the delay quickly.
void DevRequestHandler::SleepUnlessStopping(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void DevRequestHandler::HandleEndpoint(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response, const std::string& path,
                                       const std::string& query) {
    const Route* route = RouteFor(path);
    // A path without a route still gets a journal entry, no fault and the default 404 answer.
    const DevEndpoint endpoint = route ? route->endpoint : DevEndpoint::Unknown;
    const DevFault fault = route ? m_state->FaultFor(endpoint) : DevFault{};
    DevJournalEntry entry = JournalEntry(request, endpoint, path, query);
    // A refused request is dropped before its body is read, so its entry has no size or digest.
    if (fault.refuse) {
        entry.dropped = true;
        m_state->Record(std::move(entry));
        DevHttp::DropConnection(request);
        return;
    }

    const std::string& method = request.getMethod();
    std::filesystem::path incoming;
    std::ofstream sink;
    // Without a data folder an upload is only counted and hashed, not written.
    const bool isUpload = endpoint == DevEndpoint::Storage && (method == "PUT" || method == "POST") &&
                          !m_state->DataDir().empty();
    if (isUpload) {
        incoming = m_state->DataDir() / "storage" / (".incoming-" + RandomSuffix());
        sink.open(incoming, std::ios::binary | std::ios::trunc);
    }
    // The body is read before faults and routes run, so every journaled request carries its size
    // and digest.
    const DevBody body =
        DevHttp::ReadBody(request.stream(), isUpload ? &sink : nullptr, fault.dropAfterBytes);
    // Closing flushes the file before ServeStorage renames it.
    if (isUpload) sink.close();
    entry.bodySize = body.size;
    entry.bodySha256 = body.sha256;

    Exchange exchange{request, response, method, path, query, body, std::move(incoming)};
    // When AnswerFault answers, it has already recorded the entry.
    if (AnswerFault(fault, exchange, entry)) return;
    const Answer answer = route ? (this->*route->serve)(exchange) : Answer{};
    // Deletes the temporary file unless ServeStorage moved it into place and cleared the path.
    RemoveIncoming(exchange.incoming);
    entry.status = answer.status;
    m_state->Record(std::move(entry));
    if (!answer.sent) DevHttp::Send(response, answer.status, answer.body);
}

// Checks run in this order: a dropped body, then the delay, then a status, then a hostile answer.
// A delay alone returns false, so the normal answer arrives late.
bool DevRequestHandler::AnswerFault(const DevFault& fault, Exchange& exchange, DevJournalEntry& entry) {
    if (exchange.body.dropped) {
        RemoveIncoming(exchange.incoming);
        entry.dropped = true;
        m_state->Record(std::move(entry));
        DevHttp::DropConnection(exchange.request);
        return true;
    }
    if (fault.delayMs > 0) SleepUnlessStopping(fault.delayMs);
    if (fault.status != 0) {
        RemoveIncoming(exchange.incoming);
        entry.status = fault.status;
        m_state->Record(std::move(entry));
        DevHttp::Send(exchange.response, fault.status, "");
        return true;
    }
    if (fault.gzipBombBytes > 0 || fault.trickle) {
        RemoveIncoming(exchange.incoming);
        entry.status = 200;
        // Journaled first: the answer lasts as long as the client lets it.
        m_state->Record(std::move(entry));
        // With both trickle and a gzip bomb set, trickle wins.
        if (fault.trickle) {
            DevHostileAnswer::SendTrickle(exchange.response, m_stopping);
        } else {
            DevHostileAnswer::SendGzipBomb(exchange.response, fault.gzipBombBytes, m_stopping);
        }
        return true;
    }
    return false;
}

DevRequestHandler::Answer DevRequestHandler::ServeCommand(Exchange& exchange) {
    if (exchange.method != "GET") return {405};
    if (auto command = m_state->CommandFor(DevHttp::QueryParameter(exchange.query, "ticketId"))) {
        return {200, std::move(*command)};
    }
    return {204};
}

DevRequestHandler::Answer DevRequestHandler::ServeStorage(Exchange& exchange) {
    if (exchange.method != "PUT" && exchange.method != "POST") return {405};
    const auto relative = SafeRelativePath(exchange.path.substr(m_routes.storagePrefix.size()));
    const std::string resource = DevHttp::QueryParameter(exchange.query, "resourceName");
    // With path "/storage/a/b" and resourceName "x.zip" the file becomes <data>/storage/a/b/x.zip.
    // A resource name containing a slash, or a path that escapes, is 400.
    if (!relative || (!resource.empty() && !IsPlainName(resource))) return {400};
    DevUpload upload;
    upload.path = relative->generic_string();
    upload.query = exchange.query;
    upload.size = exchange.body.size;
    upload.sha256 = exchange.body.sha256;
    if (!exchange.incoming.empty()) {
        upload.file = m_state->DataDir() / "storage" / *relative;
        if (!resource.empty()) upload.file /= resource;
        std::error_code ec;
        // A failure to create the directories is left to show up as a rename failure. After a 500
        // the temporary file is still set, so HandleEndpoint deletes it.
        std::filesystem::create_directories(upload.file.parent_path(), ec);
        std::filesystem::rename(exchange.incoming, upload.file, ec);
        if (ec) return {500};
        exchange.incoming.clear();
    }
    m_state->AddUpload(std::move(upload));
    return {200, "{\"code\":0}"};
}

DevRequestHandler::Answer DevRequestHandler::ServeFeedback(Exchange& exchange) {
    if (exchange.method != "POST") return {405};
    // An oversized report is answered 400 here, not 413 as for events. The raw text is kept, not a
    // re-serialized form.
    const auto report = exchange.body.tooLarge ? std::nullopt : ParseJson(exchange.body.text);
    if (!report || !report->isObject()) return {400};
    m_state->AddFeedback(exchange.body.text);
    return {200, "{\"code\":0}"};
}

// Statistics events, plain or gzip-compressed, as spool lines or OTLP/HTTP JSON by path.
DevRequestHandler::Answer DevRequestHandler::ServeEvents(Exchange& exchange) {
    if (exchange.method != "POST") return {405};
    if (exchange.body.tooLarge) return {413};
    const std::string contentEncoding = exchange.request.get("Content-Encoding", "");
    std::string inflated;
    const std::string* plain = &exchange.body.text;
    // The encoding name is compared without case. Inflated text is capped at kDevMaxTextBody, so a
    // small compressed body cannot grow without limit.
    if (Poco::icompare(contentEncoding, "gzip") == 0) {
        switch (Gunzip(exchange.body.text, kDevMaxTextBody, inflated)) {
            case GunzipResult::kDone:
                plain = &inflated;
                break;
            case GunzipResult::kTooLarge:
                return {413};
            case GunzipResult::kBroken:
                return {400, "{\"error\":\"the body is not gzip\"}"};
        }
    } else if (!contentEncoding.empty() && Poco::icompare(contentEncoding, "identity") != 0) {
        return {415, "{\"error\":\"only gzip or no content encoding\"}"};
    }
    DevEventIntake& intake = m_state->Events();
    DevEventIntake::Answer received =
        exchange.path == m_routes.otlpLogsPath ? intake.ReceiveOtlp(*plain) : intake.ReceiveLines(*plain);
    return {received.status, std::move(received.body)};
}

DevRequestHandler::Answer DevRequestHandler::ServeUpdate(Exchange& exchange) {
    if (exchange.method != "GET") return {405};
    auto& descriptions = m_state->UpdateDescriptions();
    const std::string source = exchange.path.substr(m_routes.updatePrefix.size());
    // The source's own fault applies before the answer. A delay followed by a status gives a late
    // error.
    const DevUpdateFault own = descriptions.FaultFor(source);
    if (own.delayMs > 0) SleepUnlessStopping(own.delayMs);
    if (own.status != 0) return {own.status};
    constexpr std::string_view kSignatureSuffix = ".sig";
    // "a.sig" asks for the signature of source "a"; a source named just ".sig" is treated as a
    // description.
    if (source.size() > kSignatureSuffix.size() && source.ends_with(kSignatureSuffix)) {
        if (auto text =
                descriptions.SignatureAnswer(source.substr(0, source.size() - kSignatureSuffix.size()))) {
            return {200, std::move(*text)};
        }
        return {404};
    }
    if (auto description = descriptions.Answer(source, own)) return {200, std::move(*description)};
    return {404};
}

DevRequestHandler::Answer DevRequestHandler::ServeToolPackage(Exchange& exchange) {
    if (exchange.method != "GET") return {405};
    const std::string name = exchange.path.substr(m_routes.toolPackagePrefix.size());
    std::error_code ec;
    const std::filesystem::path file = m_state->DataDir() / "packages" / name;
    // An empty data folder gives 404, which keeps the path from resolving to a "packages" folder
    // relative to the working directory.
    if (m_state->DataDir().empty() || !IsPlainName(name) || !std::filesystem::is_regular_file(file, ec)) {
        return {404};
    }
    exchange.response.sendFile(file.string(), "application/octet-stream");
    // sendFile has already written the answer, so only the 200 is journaled.
    return {200, "", true};
}

// The package answer streams its own body (byte ranges, package faults).
DevRequestHandler::Answer DevRequestHandler::ServePackage(Exchange& exchange) {
    if (exchange.method != "GET") return {405};
    const std::string name = exchange.path.substr(m_routes.packagePrefix.size());
    // The journaled status is the one DevPackages sent, or 0 when it cut the connection.
    return {m_state->Packages().Answer(name, exchange.request, exchange.response, m_stopping), "", true};
}
