// The command JSON as it arrives pushed or in a poll reply ({"code":…, "data":{command}}): parsed as the
// helper and the tool parse it. A command that parses must survive the tool's round trip through the
// state file's form (WriteToJson, then parsed again) unchanged.
#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CommandBase.h"
#include "FuzzSupport.h"
#include "SkeinParser.h"

namespace {

bool SameUrls(const VersionUrl& a, const VersionUrl& b) {
    return a.packageUrl == b.packageUrl && a.manifestUrl == b.manifestUrl;
}

void CheckRoundTrip(const CommandBase& command) {
    Json::Value written;
    command.WriteToJson(written);
    // As the state file writes it: text kept byte for byte, as the server sent it.
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    const auto again = SkeinParser::ParseCommand(Json::writeString(builder, written));
    fuzz::Check(again != nullptr, "a written command parses again");
    fuzz::Check(again->m_commandType == command.m_commandType, "type survives");
    fuzz::Check(again->m_selfId == command.m_selfId, "selfId survives");
    fuzz::Check(again->m_receiveTime == command.m_receiveTime, "receiveTime survives");
    fuzz::Check(again->GetTicketId() == command.GetTicketId(), "ticketId survives");
    fuzz::Check(again->GetTrackNo() == command.GetTrackNo(), "trackNo survives");
    fuzz::Check(SameUrls(again->GetSkeinVersion(), command.GetSkeinVersion()), "skeinVersion survives");
    const auto list = command.GetSkeinVersionList();
    const auto listAgain = again->GetSkeinVersionList();
    fuzz::Check(list.size() == listAgain.size(), "skeinVersionList survives");
    for (size_t i = 0; i < list.size(); ++i) {
        fuzz::Check(SameUrls(list[i], listAgain[i]), "skeinVersionList entries survive");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The poll reply is first read whole by the helper with the lenient reader, then as a command.
    try {
        Json::Value body;
        Json::Reader reader(Json::Features::all());
        reader.parse(text, body);
    } catch (const std::exception&) {
        // The helper's poll catches what the reader throws (nesting too deep).
    }

    const auto command = SkeinParser::ParseCommand(text);
    if (command) {
        CheckRoundTrip(*command);
    }
    return 0;
}
