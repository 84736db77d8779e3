/*
 * Tests SkeinParser in four areas. Enum values convert to text and back; unknown text gives
 * NotSet, or English for languages. ParseCommand builds the command class chosen by "type", from a
 * bare command or one wrapped in a "data" envelope, and gives null for anything else. A parsed
 * command written with WriteToJson and filled into a restored CommandBase keeps its fields under
 * type 9999. Pipe frames are read as a 16-byte header followed by a JSON payload.
 */
#include "SkeinParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SkeinUtilities.h"
#include "support/TlsTestServer.h"
#include "testing/TestHttpServer.h"

namespace {

using Skein::Brand;
using Skein::LanguageID;
using Skein::Server;
using Skein::Service;

TEST(SkeinParserTest, EnumTextsRoundTrip) {
    for (const Service value : {Service::Ferrow, Service::Lumbra, Service::NotSet}) {
        EXPECT_EQ(SkeinParser::ParseStringToService(SkeinParser::ParseServiceToString(value)), value);
    }
    for (const Brand value : {Brand::Kestrel, Brand::Nimbal, Brand::Velmo, Brand::NotSet}) {
        // Each brand has two texts, chosen by the flag, and both must parse back to the same
        // value.
        EXPECT_EQ(SkeinParser::ParseStringToBrand(SkeinParser::ParseBrandToString(value, true)), value);
        EXPECT_EQ(SkeinParser::ParseStringToBrand(SkeinParser::ParseBrandToString(value, false)), value);
    }
    for (const Server value : {Server::Production, Server::Staging, Server::Beta, Server::Development,
                               Server::Local, Server::NotSet}) {
        EXPECT_EQ(SkeinParser::ParseStringToServer(SkeinParser::ParseServerToString(value)), value);
    }
    for (const LanguageID value : {LanguageID::English, LanguageID::Korean, LanguageID::ChineseSimplified,
                                   LanguageID::ChineseTraditional, LanguageID::Japanese}) {
        EXPECT_EQ(SkeinParser::ParseStringToLangID(SkeinParser::ParseLangIDToString(value)), value);
    }
}

TEST(SkeinParserTest, TextsAreDistinctAndUnknownTextsGiveNotSet) {
    EXPECT_NE(SkeinParser::ParseBrandToString(Brand::Kestrel, true),
              SkeinParser::ParseBrandToString(Brand::Kestrel, false));
    EXPECT_NE(SkeinParser::ParseServerToString(Server::Production),
              SkeinParser::ParseServerToString(Server::Beta));
    // Matching is exact: the lowercase "ferrow" is not accepted.
    EXPECT_EQ(SkeinParser::ParseStringToService(L"ferrow"), Service::NotSet);
    EXPECT_EQ(SkeinParser::ParseStringToBrand(L"Other"), Brand::NotSet);
    EXPECT_EQ(SkeinParser::ParseStringToServer(L""), Server::NotSet);
    // Languages fall back to English both ways: "xx" parses as English, and an out-of-range id
    // such as 7 gives "en".
    EXPECT_EQ(SkeinParser::ParseStringToLangID("xx"), LanguageID::English);
    EXPECT_EQ(SkeinParser::ParseLangIDToString(static_cast<LanguageID>(7)), "en");
    // A service value outside the enum gives empty text.
    EXPECT_EQ(SkeinParser::ParseServiceToString(static_cast<Service>(42)), L"");
}

TEST(SkeinParserTest, EachTypeGivesItsCommandClass) {
    const struct {
        int type;
        bool (*isClass)(const CommandBase*);
    } cases[] = {
        {10, [](const CommandBase* c) { return dynamic_cast<const StartCommand*>(c) != nullptr; }},
        {30, [](const CommandBase* c) { return dynamic_cast<const SendCommand*>(c) != nullptr; }},
        {40, [](const CommandBase* c) { return dynamic_cast<const ResetCommand*>(c) != nullptr; }},
        {60, [](const CommandBase* c) { return dynamic_cast<const ClearCommand*>(c) != nullptr; }},
        {100, [](const CommandBase* c) { return dynamic_cast<const EndCommand*>(c) != nullptr; }},
        {150, [](const CommandBase* c) { return dynamic_cast<const ReCollectCommand*>(c) != nullptr; }},
        {20, [](const CommandBase* c) { return typeid(*c) == typeid(CommandBase); }},
    };
    // Each type must produce its own subclass. Type 20 has none, so the typeid test demands
    // exactly a plain CommandBase, not a subclass.
    for (const auto& c : cases) {
        const auto command = SkeinParser::ParseCommand(R"({"type": )" + std::to_string(c.type) +
                                                       R"(, "selfId": 7, "ticketId": "t", "trackNo": "n"})");
        ASSERT_NE(command, nullptr) << c.type;
        EXPECT_EQ(command->m_commandType, c.type);
        EXPECT_TRUE(c.isClass(command.get())) << c.type;
    }
}

TEST(SkeinParserTest, ReadsTheServerCommandAndItsPollEnvelope) {
    const std::string command =
        skeintest::ReadFile(std::string(getenv("KESTREL_TEST_DATA")) + "/command.json");
    // The same command is parsed bare and wrapped in a {"code","message","data"} envelope; both
    // must give the same fields.
    for (const std::string& text : {command, R"({"code": 0, "message": "ok", "data": )" + command + "}"}) {
        const auto parsed = SkeinParser::ParseCommand(text);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->m_commandType, 10);
        // 1234567890123456789 exceeds 2^53, so it survives only if selfId is read as a 64-bit
        // integer rather than as a double.
        EXPECT_EQ(parsed->m_selfId, 1234567890123456789);
        EXPECT_EQ(parsed->GetTicketId(), L"3f786850e387550fdab836ed7e6dc881de23001b");
        EXPECT_EQ(parsed->GetTrackNo(), L"T-0001");
        EXPECT_EQ(parsed->GetSkeinVersion().packageUrl, "http://127.0.0.1:8080/packages/Skein-2.0.0.1.zip");
        ASSERT_EQ(parsed->GetSkeinVersionList().size(), 2u);
        EXPECT_EQ(parsed->GetSkeinVersionList()[1].manifestUrl, "http://127.0.0.1:8081/manifest.json");
    }
}

TEST(SkeinParserTest, TextThatIsNotACommandGivesNothing) {
    // Rejected, in order: empty text, non-JSON, an array, a number, an object with no type, a
    // string type, a fractional type, an envelope with no type, a type above the 32-bit int range,
    // and truncated JSON.
    for (const char* text : {"", "not json", "[]", "42", "{}", R"({"type": "10"})", R"({"type": 1.5})",
                             R"({"data": {"selfId": 1}})", R"({"type": 99999999999})", R"({"type": 10)"}) {
        EXPECT_EQ(SkeinParser::ParseCommand(text), nullptr) << text;
    }
}

TEST(SkeinParserTest, CommandRoundTripsThroughJsonAndRestoresAsType9999) {
    auto original = SkeinParser::ParseCommand(
        skeintest::ReadFile(std::string(getenv("KESTREL_TEST_DATA")) + "/command.json"));
    ASSERT_NE(original, nullptr);
    // An explicit receive time lets the test check that m_receiveTime survives the round trip.
    original->SetReceiveTime(1700000000123);

    Json::Value saved;
    original->WriteToJson(saved);
    // An extra member beside the command's own must not stop FillFromJson.
    saved["userAgreement"] = 1;  // the tool adds its own members beside the command's

    CommandBase restored(kRestoredCommand);
    ASSERT_TRUE(restored.FillFromJson(saved));
    // The restored command keeps type 9999 from kRestoredCommand, not the type stored in the JSON.
    EXPECT_EQ(restored.m_commandType, 9999);
    EXPECT_EQ(restored.m_selfId, original->m_selfId);
    EXPECT_EQ(restored.m_receiveTime, 1700000000123);
    EXPECT_EQ(restored.GetTicketId(), original->GetTicketId());
    EXPECT_EQ(restored.GetTrackNo(), original->GetTrackNo());
    EXPECT_EQ(restored.GetSkeinVersion(), original->GetSkeinVersion());
    EXPECT_EQ(restored.GetSkeinVersionList(), original->GetSkeinVersionList());

    // Written back, the restored command parses as the command it came from.
    Json::Value again;
    restored.WriteToJson(again);
    // Type is the only field where the restored output differs from the original's, so once it is
    // set back the two must be equal.
    again["type"] = original->m_commandType;
    EXPECT_EQ(again, [&] {
        Json::Value first;
        original->WriteToJson(first);
        return first;
    }());
    // A JSON value that is not an object is refused.
    EXPECT_FALSE(restored.FillFromJson(Json::Value("text")));
}

TEST(SkeinParserTest, PipeFramePayload) {
    const std::string payload = R"({"userID": "123", "logUrl": "http://x/y"})";
    // The frame is four uint32 header words in host byte order, 16 bytes in all, followed by the
    // payload. The fourth word is the payload length.
    std::vector<unsigned char> frame(16 + payload.size());
    const uint32_t header[4] = {1, 2, 0, static_cast<uint32_t>(payload.size())};
    std::memcpy(frame.data(), header, sizeof header);
    std::memcpy(frame.data() + 16, payload.data(), payload.size());

    EXPECT_EQ(SkeinParser::ParseNamedPipeDataToString(frame.data()), payload);
    EXPECT_EQ(SkeinParser::ParseNamedPipeDataToJson(frame.data())["userID"].asString(), "123");

    // A zero-length payload gives empty text and a null JSON value, and so does a null frame.
    const uint32_t empty[4] = {11, 2, 0, 0};
    EXPECT_EQ(SkeinParser::ParseNamedPipeDataToString(empty), "");
    EXPECT_TRUE(SkeinParser::ParseNamedPipeDataToJson(empty).isNull());
    EXPECT_TRUE(SkeinParser::ParseNamedPipeDataToJson(nullptr).isNull());

    const std::string broken = "{\"userID\": ";
    std::vector<unsigned char> bad(16 + broken.size());
    const uint32_t badHeader[4] = {2, 1, 0, static_cast<uint32_t>(broken.size())};
    std::memcpy(bad.data(), badHeader, sizeof badHeader);
    std::memcpy(bad.data() + 16, broken.data(), broken.size());
    // A payload that is not valid JSON gives a null value rather than an exception.
    EXPECT_TRUE(SkeinParser::ParseNamedPipeDataToJson(bad.data()).isNull());
}

}  // namespace
