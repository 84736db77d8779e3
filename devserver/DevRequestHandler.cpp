#include "DevRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "DevGunzip.h"
#include "DevHostileAnswer.h"

namespace {

// Bodies kept in memory (commands, feedback reports) are small; anything larger is refused.
constexpr std::int64_t kMaxTextBody = 1 << 20;

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr); }
    void Update(const char* data, std::size_t size) { EVP_DigestUpdate(m_ctx.get(), data, size); }
    std::string HexDigest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> m_ctx;
};

std::string Sha256Of(const std::string& text) {
    Sha256 sha;
    sha.Update(text.data(), text.size());
    return sha.HexDigest();
}

struct Body {
    std::int64_t size = 0;
    std::string sha256;
    std::string text;  // only when kept in memory
    bool dropped = false;
    bool tooLarge = false;
};

// Reads the request body, either into `text` (up to kMaxTextBody) or into `sink`. With `dropAfter`
// it stops after that many bytes and reports the body as dropped.
Body ReadBody(std::istream& in, std::ostream* sink, std::optional<std::int64_t> dropAfter) {
    Body body;
    Sha256 sha;
    char buffer[64 * 1024];
    while (in) {
        std::int64_t want = sizeof buffer;
        if (dropAfter) want = std::min<std::int64_t>(want, *dropAfter - body.size);
        if (want <= 0) break;
        in.read(buffer, want);
        const auto got = in.gcount();
        if (got <= 0) break;
        sha.Update(buffer, static_cast<std::size_t>(got));
        body.size += got;
        if (sink) {
            sink->write(buffer, got);
        } else if (body.size <= kMaxTextBody) {
            body.text.append(buffer, static_cast<std::size_t>(got));
        } else {
            body.tooLarge = true;
        }
    }
    body.dropped = dropAfter.has_value();
    body.sha256 = sha.HexDigest();
    return body;
}

// Ends the connection without an answer, as a lost network would: the peer sees a reset.
void DropConnection(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl) return;
    try {
        auto& socket = impl->socket();
        socket.setLinger(true, 0);
        socket.shutdown();
    } catch (const Poco::Exception&) {
        // Already gone.
    }
}

void Send(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
          const std::string& contentType = "application/json") {
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    if (body.empty()) {
        response.setContentLength(0);
        response.send();
        return;
    }
    response.setContentType(contentType);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
    return value;
}

std::string QueryParameter(const std::string& query, const std::string& name) {
    try {
        Poco::URI uri("/?" + query);
        for (const auto& [key, value] : uri.getQueryParameters()) {
            if (key == name) return value;
        }
    } catch (const Poco::Exception&) {
    }
    return {};
}

// The storage path below the prefix as a relative path, or nothing when it would leave the storage
// folder or names nothing.
std::optional<std::filesystem::path> SafeRelativePath(const std::string& text) {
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

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

std::string RandomSuffix() {
    std::random_device device;
    std::ostringstream text;
    text << std::hex << device() << device();
    return text.str();
}

}  // namespace

DevRequestHandler::DevRequestHandler(std::shared_ptr<DevState> state, const DevRoutes& routes,
                                     const std::atomic<bool>& stopping)
    : m_state(std::move(state)), m_routes(routes), m_stopping(stopping) {}

void DevRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    try {
        const std::string& uri = request.getURI();
        const auto mark = uri.find('?');
        const std::string path = uri.substr(0, mark);
        const std::string query = mark == std::string::npos ? std::string() : uri.substr(mark + 1);
        if (path.rfind("/_dev/", 0) == 0) {
            HandleControl(request, response, path);
        } else {
            HandleEndpoint(request, response, path, query);
        }
    } catch (const std::exception&) {
        if (!response.sent()) Send(response, 500, "");
    } catch (...) {
        if (!response.sent()) Send(response, 500, "");
    }
}

DevEndpoint DevRequestHandler::Classify(const std::string& path) const {
    if (path == m_routes.commandPath) return DevEndpoint::Command;
    if (path == m_routes.feedbackPath) return DevEndpoint::Feedback;
    if (path == m_routes.eventsPath || path == m_routes.otlpLogsPath) return DevEndpoint::Events;
    if (path.rfind(m_routes.storagePrefix, 0) == 0) return DevEndpoint::Storage;
    if (path.rfind(m_routes.updatePrefix, 0) == 0) return DevEndpoint::Update;
    if (path.rfind(m_routes.toolPackagePrefix, 0) == 0) return DevEndpoint::ToolPackage;
    if (path.rfind(m_routes.packagePrefix, 0) == 0) return DevEndpoint::Package;
    return DevEndpoint::Unknown;
}

void DevRequestHandler::SleepUnlessStopping(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void DevRequestHandler::HandleEndpoint(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response, const std::string& path,
                                       const std::string& query) {
    const DevEndpoint endpoint = Classify(path);
    const DevFault fault = endpoint == DevEndpoint::Unknown ? DevFault{} : m_state->FaultFor(endpoint);
    const std::string& method = request.getMethod();

    DevJournalEntry entry;
    entry.endpoint = endpoint;
    entry.method = method;
    entry.path = path;
    entry.query = query;
    for (const auto& [name, value] : request) {
        if (Poco::icompare(name, "Cookie") == 0) {
            entry.headers.emplace_back(name, "sha256:" + Sha256Of(value));
        } else {
            entry.headers.emplace_back(name, value);
        }
    }

    if (fault.refuse) {
        entry.dropped = true;
        m_state->Record(std::move(entry));
        DropConnection(request);
        return;
    }

    const bool isUpload = endpoint == DevEndpoint::Storage && (method == "PUT" || method == "POST") &&
                          !m_state->DataDir().empty();
    std::filesystem::path incoming;
    std::ofstream sink;
    if (isUpload) {
        incoming = m_state->DataDir() / "storage" / (".incoming-" + RandomSuffix());
        sink.open(incoming, std::ios::binary | std::ios::trunc);
    }
    Body body = ReadBody(request.stream(), isUpload ? &sink : nullptr, fault.dropAfterBytes);
    if (isUpload) sink.close();
    entry.bodySize = body.size;
    entry.bodySha256 = body.sha256;

    auto discardIncoming = [&] {
        std::error_code ec;
        if (!incoming.empty()) std::filesystem::remove(incoming, ec);
    };

    if (body.dropped) {
        discardIncoming();
        entry.dropped = true;
        m_state->Record(std::move(entry));
        DropConnection(request);
        return;
    }
    if (fault.delayMs > 0) SleepUnlessStopping(fault.delayMs);
    if (fault.status != 0) {
        discardIncoming();
        entry.status = fault.status;
        m_state->Record(std::move(entry));
        Send(response, fault.status, "");
        return;
    }
    if (fault.gzipBombBytes > 0 || fault.trickle) {
        discardIncoming();
        entry.status = 200;
        // Journaled first: the answer lasts as long as the client lets it.
        m_state->Record(std::move(entry));
        if (fault.trickle) {
            DevHostileAnswer::SendTrickle(response, m_stopping);
        } else {
            DevHostileAnswer::SendGzipBomb(response, fault.gzipBombBytes, m_stopping);
        }
        return;
    }

    if (endpoint == DevEndpoint::ToolPackage) {
        entry.status = ServeToolPackage(response, method, path);
        m_state->Record(std::move(entry));
        return;
    }

    int status = 404;
    std::string answer;
    switch (endpoint) {
        case DevEndpoint::Command:
            if (method != "GET") {
                status = 405;
                break;
            }
            if (auto command = m_state->CommandFor(QueryParameter(query, "ticketId"))) {
                status = 200;
                answer = *command;
            } else {
                status = 204;
            }
            break;
        case DevEndpoint::Storage: {
            if (method != "PUT" && method != "POST") {
                status = 405;
                break;
            }
            auto relative = SafeRelativePath(path.substr(m_routes.storagePrefix.size()));
            const std::string resource = QueryParameter(query, "resourceName");
            if (!relative || (!resource.empty() && !IsPlainName(resource))) {
                status = 400;
                break;
            }
            DevUpload upload;
            upload.path = relative->generic_string();
            upload.query = query;
            upload.size = body.size;
            upload.sha256 = body.sha256;
            if (isUpload) {
                upload.file = m_state->DataDir() / "storage" / *relative;
                if (!resource.empty()) upload.file /= resource;
                std::error_code ec;
                std::filesystem::create_directories(upload.file.parent_path(), ec);
                std::filesystem::rename(incoming, upload.file, ec);
                if (ec) {
                    status = 500;
                    break;
                }
                incoming.clear();
            }
            m_state->AddUpload(std::move(upload));
            status = 200;
            answer = "{\"code\":0}";
            break;
        }
        case DevEndpoint::Feedback: {
            if (method != "POST") {
                status = 405;
                break;
            }
            auto report = body.tooLarge ? std::nullopt : ParseJson(body.text);
            if (!report || !report->isObject()) {
                status = 400;
                break;
            }
            m_state->AddFeedback(body.text);
            status = 200;
            answer = "{\"code\":0}";
            break;
        }
        case DevEndpoint::Events: {
            auto received =
                ReceiveEvents(method, path, request.get("Content-Encoding", ""), body.text, body.tooLarge);
            status = received.status;
            answer = std::move(received.body);
            break;
        }
        case DevEndpoint::Update: {
            if (method != "GET") {
                status = 405;
                break;
            }
            auto& descriptions = m_state->UpdateDescriptions();
            const std::string source = path.substr(m_routes.updatePrefix.size());
            const DevUpdateFault own = descriptions.FaultFor(source);
            if (own.delayMs > 0) SleepUnlessStopping(own.delayMs);
            constexpr std::string_view kSignatureSuffix = ".sig";
            const bool signature =
                source.size() > kSignatureSuffix.size() && source.ends_with(kSignatureSuffix);
            if (own.status != 0) {
                status = own.status;
            } else if (signature) {
                if (auto text = descriptions.SignatureAnswer(
                        source.substr(0, source.size() - kSignatureSuffix.size()))) {
                    status = 200;
                    answer = std::move(*text);
                }
            } else if (auto description = descriptions.Answer(source, own)) {
                status = 200;
                answer = std::move(*description);
            }
            break;
        }
        case DevEndpoint::Package: {
            if (method != "GET") {
                status = 405;
                break;
            }
            // The package answer streams its own body (ranges, faults), so it is journaled here.
            entry.status = m_state->Packages().Answer(PackageName(path), request, response, m_stopping);
            m_state->Record(std::move(entry));
            return;
        }
        case DevEndpoint::ToolPackage:
        case DevEndpoint::Unknown:
            break;
    }
    discardIncoming();
    entry.status = status;
    m_state->Record(std::move(entry));
    Send(response, status, answer);
}

DevEventIntake::Answer DevRequestHandler::ReceiveEvents(const std::string& method, const std::string& path,
                                                        const std::string& contentEncoding,
                                                        const std::string& body, bool tooLarge) {
    if (method != "POST") return {405, ""};
    if (tooLarge) return {413, ""};
    std::string inflated;
    const std::string* plain = &body;
    if (Poco::icompare(contentEncoding, "gzip") == 0) {
        switch (Gunzip(body, kMaxTextBody, inflated)) {
            case GunzipResult::kDone:
                plain = &inflated;
                break;
            case GunzipResult::kTooLarge:
                return {413, ""};
            case GunzipResult::kBroken:
                return {400, "{\"error\":\"the body is not gzip\"}"};
        }
    } else if (!contentEncoding.empty() && Poco::icompare(contentEncoding, "identity") != 0) {
        return {415, "{\"error\":\"only gzip or no content encoding\"}"};
    }
    DevEventIntake& intake = m_state->Events();
    return path == m_routes.otlpLogsPath ? intake.ReceiveOtlp(*plain) : intake.ReceiveLines(*plain);
}

int DevRequestHandler::ServeToolPackage(Poco::Net::HTTPServerResponse& response, const std::string& method,
                                        const std::string& path) const {
    const std::string name = path.substr(m_routes.toolPackagePrefix.size());
    if (method != "GET") {
        Send(response, 405, "");
        return 405;
    }
    std::error_code ec;
    const std::filesystem::path file = m_state->DataDir() / "packages" / name;
    if (m_state->DataDir().empty() || !IsPlainName(name) || !std::filesystem::is_regular_file(file, ec)) {
        Send(response, 404, "");
        return 404;
    }
    response.sendFile(file.string(), "application/octet-stream");
    return 200;
}

void DevRequestHandler::HandleControl(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response, const std::string& path) {
    const std::string& method = request.getMethod();
    const std::string& uri = request.getURI();
    const auto mark = uri.find('?');
    const std::string query = mark == std::string::npos ? std::string() : uri.substr(mark + 1);
    Body body = ReadBody(request.stream(), nullptr, std::nullopt);
    if (body.tooLarge) {
        Send(response, 413, "");
        return;
    }

    if (path == "/_dev/command") {
        const std::string ticket = QueryParameter(query, "ticketId");
        if (ticket.empty()) {
            Send(response, 400, "");
        } else if (method == "PUT" || method == "POST") {
            m_state->SetCommand(ticket, body.text);
            Send(response, 200, "");
        } else if (method == "DELETE") {
            m_state->ClearCommand(ticket);
            Send(response, 200, "");
        } else {
            Send(response, 405, "");
        }
        return;
    }
    if (path == "/_dev/fault") {
        if (method == "DELETE") {
            m_state->ClearFaults();
            m_state->UpdateDescriptions().ClearFaults();
            m_state->Packages().ClearFaults();
            Send(response, 200, "");
            return;
        }
        auto endpoint = DevEndpointFromName(QueryParameter(query, "endpoint"));
        auto settings = ParseJson(body.text);
        if ((method != "PUT" && method != "POST") || !endpoint || !settings || !settings->isObject()) {
            Send(response, 400, "");
            return;
        }
        DevFault fault;
        const Json::Value& status = (*settings)["status"];
        const Json::Value& delay = (*settings)["delayMs"];
        const Json::Value& drop = (*settings)["dropAfterBytes"];
        const Json::Value& refuse = (*settings)["refuse"];
        const Json::Value& bomb = (*settings)["gzipBombBytes"];
        const Json::Value& trickle = (*settings)["trickle"];
        if ((!status.isNull() && !status.isInt()) || (!delay.isNull() && !delay.isInt()) ||
            (!drop.isNull() && !drop.isInt64()) || (!refuse.isNull() && !refuse.isBool()) ||
            (!bomb.isNull() && !bomb.isInt64()) || (!trickle.isNull() && !trickle.isBool())) {
            Send(response, 400, "");
            return;
        }
        fault.status = status.isNull() ? 0 : status.asInt();
        fault.delayMs = delay.isNull() ? 0 : delay.asInt();
        if (!drop.isNull()) fault.dropAfterBytes = std::max<std::int64_t>(0, drop.asInt64());
        fault.refuse = refuse.isBool() && refuse.asBool();
        if (!bomb.isNull()) fault.gzipBombBytes = std::max<std::int64_t>(0, bomb.asInt64());
        fault.trickle = trickle.isBool() && trickle.asBool();
        if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
            Send(response, 400, "");
            return;
        }
        m_state->SetFault(*endpoint, fault);
        Send(response, 200, "");
        return;
    }
    if (path == "/_dev/package-fault") {
        HandlePackageControl(response, method, query, body.text);
        return;
    }
    if (path == "/_dev/update-signing") {
        HandleSigningControl(response, method, body.text);
        return;
    }
    if (path == "/_dev/update" || path == "/_dev/update-fault") {
        HandleUpdateControl(response, path, method, query, body.text);
        return;
    }
    if (method != "GET") {
        Send(response,
             path == "/_dev/journal" || path == "/_dev/feedback" || path == "/_dev/uploads" ||
                     path == "/_dev/events"
                 ? 405
                 : 404,
             "");
        return;
    }
    if (path == "/_dev/events") {
        Send(response, 200, Compact(m_state->Events().Snapshot()));
        return;
    }
    Json::Value list(Json::arrayValue);
    if (path == "/_dev/journal") {
        for (const auto& entry : m_state->Journal()) list.append(DevState::ToJson(entry));
    } else if (path == "/_dev/feedback") {
        for (const auto& report : m_state->Feedback()) list.append(ParseJson(report).value_or(Json::Value()));
    } else if (path == "/_dev/uploads") {
        for (const auto& upload : m_state->Uploads()) list.append(DevState::ToJson(upload));
    } else {
        Send(response, 404, "");
        return;
    }
    Send(response, 200, Compact(list));
}

void DevRequestHandler::HandleSigningControl(Poco::Net::HTTPServerResponse& response,
                                             const std::string& method, const std::string& body) {
    auto& descriptions = m_state->UpdateDescriptions();
    if (method == "DELETE") {
        descriptions.SetSigner(std::nullopt);
        Send(response, 200, "");
        return;
    }
    const auto settings = ParseJson(body);
    const bool put = method == "PUT" || method == "POST";
    if (!put || !settings || !settings->isObject() ||
        (!(*settings)["expiresInSeconds"].isNull() && !(*settings)["expiresInSeconds"].isInt())) {
        Send(response, put ? 400 : 405, "");
        return;
    }
    const long long lifetime =
        (*settings)["expiresInSeconds"].isInt() ? (*settings)["expiresInSeconds"].asInt() : 3600;
    auto signer =
        DevDescriptionSigner::FromKeyFile(m_state->DataDir() / DevDescriptionSigner::kKeyFileName, lifetime);
    if (!signer) {
        Send(response, 409, "no Ed25519 private key in the data folder's description-key.pem");
        return;
    }
    descriptions.SetSigner(std::move(signer));
    Send(response, 200, "");
}

void DevRequestHandler::HandleUpdateControl(Poco::Net::HTTPServerResponse& response, const std::string& path,
                                            const std::string& method, const std::string& query,
                                            const std::string& body) {
    auto& descriptions = m_state->UpdateDescriptions();
    const std::string source = QueryParameter(query, "source");
    const bool put = method == "PUT" || method == "POST";
    if (path == "/_dev/update") {
        if (source.empty()) {
            Send(response, 400, "");
        } else if (put) {
            auto description = ParseJson(body);
            if (!description || !description->isObject()) {
                Send(response, 400, "");
                return;
            }
            descriptions.Set(source, body);
            Send(response, 200, "");
        } else if (method == "DELETE") {
            descriptions.Clear(source);
            Send(response, 200, "");
        } else {
            Send(response, 405, "");
        }
        return;
    }
    if (method == "DELETE") {
        descriptions.ClearFaults();
        Send(response, 200, "");
        return;
    }
    auto settings = ParseJson(body);
    if (!put || !settings || !settings->isObject()) {
        Send(response, 400, "");
        return;
    }
    const Json::Value& status = (*settings)["status"];
    const Json::Value& delay = (*settings)["delayMs"];
    const Json::Value& badJson = (*settings)["badJson"];
    const Json::Value& wrongKinds = (*settings)["wrongKinds"];
    if ((!status.isNull() && !status.isInt()) || (!delay.isNull() && !delay.isInt()) ||
        (!badJson.isNull() && !badJson.isBool()) || (!wrongKinds.isNull() && !wrongKinds.isBool())) {
        Send(response, 400, "");
        return;
    }
    DevUpdateFault fault;
    fault.status = status.isNull() ? 0 : status.asInt();
    fault.delayMs = delay.isNull() ? 0 : std::max(0, delay.asInt());
    fault.badJson = badJson.isBool() && badJson.asBool();
    fault.wrongKinds = wrongKinds.isBool() && wrongKinds.asBool();
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
        Send(response, 400, "");
        return;
    }
    descriptions.SetFault(source, fault);
    Send(response, 200, "");
}

std::string DevRequestHandler::PackageName(const std::string& path) const {
    return path.substr(m_routes.packagePrefix.size());
}

void DevRequestHandler::HandlePackageControl(Poco::Net::HTTPServerResponse& response,
                                             const std::string& method, const std::string& query,
                                             const std::string& body) {
    if (method == "DELETE") {
        m_state->Packages().ClearFaults();
        Send(response, 200, "");
        return;
    }
    const std::string name = QueryParameter(query, "name");
    auto settings = ParseJson(body);
    if ((method != "PUT" && method != "POST") || name.empty() || !settings || !settings->isObject()) {
        Send(response, 400, "");
        return;
    }
    DevPackageFault fault;
    bool valid = true;
    auto readInt = [&](const char* key, auto& field) {
        const Json::Value& value = (*settings)[key];
        if (value.isNull()) return;
        if (!value.isIntegral()) {
            valid = false;
            return;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(value.asInt64());
    };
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
    if (!valid || (fault.status != 0 && (fault.status < 100 || fault.status > 599)) || fault.times < 0 ||
        fault.stallMs < 0 || fault.extraBytes < 0) {
        Send(response, 400, "");
        return;
    }
    if (method == "POST") {
        m_state->Packages().AddFault(name, fault);
    } else {
        m_state->Packages().SetFault(name, fault);
    }
    Send(response, 200, "");
}
