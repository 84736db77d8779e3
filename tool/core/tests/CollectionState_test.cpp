/*
 * Tests that CollectionState saves a command, the user's agreement and the upload result to a JSON
 * file in a chosen folder, and reads them back. Each test gets a fresh temporary folder, and the
 * fixture points its state at 123.json inside it. Helper methods write and read that file
 * directly, so tests can plant broken content or inspect what Save wrote. The cases cover the
 * round trip, overwriting a larger file, refusing to save without a ticket or a folder, keeping
 * earlier values when the file is unusable, type checks on stored results and deletion.
 */
#include "CollectionState.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommandBase.h"
#include "SkeinParser.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Builds the command through the same parser the tool uses, with type 10 and selfId 77 fixed; only
// the ticket and the track number vary between tests.
std::shared_ptr<CommandBase> Command(const std::string& ticket, const std::string& trackNo) {
    auto command = SkeinParser::ParseCommand(R"({"type": 10, "selfId": 77, "ticketId": ")" + ticket +
                                             R"(", "trackNo": ")" + trackNo + R"("})");
    EXPECT_TRUE(command);
    return command;
}

class CollectionStateTest : public testing::Test {
protected:
    // Every test starts with `state` aimed at the temporary folder, so Save, Load and Delete touch
    // only that folder.
    CollectionStateTest() { Point(state); }

    void Point(CollectionState& target) const {
        target.SetDirectory(dir.WPath());
        target.SetFileName(L"123.json");
    }
    fs::path File() const { return dir.Path() / "123.json"; }
    void Write(const std::string& text) const { std::ofstream(File()) << text; }
    std::string Read() const {
        std::ifstream in(File());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testsupport::TempFolder dir;
    CollectionState state;
};

TEST_F(CollectionStateTest, SavedStateComesBackAsRestoredCommand) {
    state.SetCommand(Command("ticket-1", "T-2"));
    state.SetUserAgreement(CollectionState::kAgreed);
    state.SetLogUploadResult(CollectionState::kUploaded);
    // Save returns 0 on success; the tests below show -1 for each refusal or failure.
    ASSERT_EQ(state.Save(), 0);

    // Owner-only (the file carries the ticket), indented text, nothing left beside it.
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = Read();
    // The three-space indent before the key shows that Save writes styled, multi-line JSON rather
    // than one compact line.
    EXPECT_NE(text.find("\n   \"logUploadResult\" : 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"userAgreement\" : 1"), std::string::npos) << text;
    // Exactly one entry remains in the folder, so Save leaves no temporary or backup file beside
    // 123.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    CollectionState restored;
    Point(restored);
    ASSERT_EQ(restored.Load(), 0);
    ASSERT_TRUE(restored.GetCommand());
    // A loaded command comes back typed as kRestoredCommand rather than the type 10 it was parsed
    // from, while its other fields match.
    EXPECT_EQ(restored.GetCommand()->m_commandType, kRestoredCommand);
    EXPECT_EQ(restored.GetCommand()->m_selfId, 77);
    EXPECT_EQ(restored.GetCommand()->GetTrackNo(), L"T-2");
    EXPECT_EQ(restored.GetCommand()->GetTicketId(), L"ticket-1");
    EXPECT_EQ(restored.GetUserAgreement(), CollectionState::kAgreed);
    EXPECT_EQ(restored.GetLogUploadResult(), CollectionState::kUploaded);
}

TEST_F(CollectionStateTest, SaveReplacesTheWholeFile) {
    // The 4096-space prefix makes the old file far longer than anything Save writes, so the size
    // check below passes only if the old content is replaced rather than written over from its
    // start.
    Write(std::string(4096, ' ') + "{}");
    state.SetCommand(Command("ticket-1", "T-1"));
    ASSERT_EQ(state.Save(), 0);
    CollectionState restored;
    Point(restored);
    ASSERT_EQ(restored.Load(), 0);
    EXPECT_EQ(restored.GetCommand()->GetTicketId(), L"ticket-1");
    EXPECT_LT(Read().size(), 1000u);
}

TEST_F(CollectionStateTest, NothingIsWrittenWithoutATicket) {
    // With no command at all Save returns -1; an empty ticket id is refused the same way, and
    // neither attempt creates the file.
    EXPECT_EQ(state.Save(), -1);
    state.SetCommand(Command("", "T-1"));
    EXPECT_EQ(state.Save(), -1);
    EXPECT_FALSE(fs::exists(File()));
}

TEST_F(CollectionStateTest, SaveFailsWhenTheFolderIsMissing) {
    state.SetDirectory((dir.Path() / "gone").wstring());
    state.SetCommand(Command("ticket-1", "T-1"));
    EXPECT_EQ(state.Save(), -1);
}

TEST_F(CollectionStateTest, LoadKeepsTheStateForUnusableFiles) {
    state.SetUserAgreement(CollectionState::kRefused);
    // A missing file is the only case here in which Load returns -1.
    EXPECT_EQ(state.Load(), -1);  // no file

    // Unparsable text, a JSON array and an empty file each load with result 0, but none sets a
    // command, and the agreement set earlier stays as it was.
    for (const char* text : {"not json", "[1, 2]", ""}) {
        Write(text);
        EXPECT_EQ(state.Load(), 0) << text;
        EXPECT_FALSE(state.GetCommand()) << text;
        EXPECT_EQ(state.GetUserAgreement(), CollectionState::kRefused) << text;
    }
}

TEST_F(CollectionStateTest, LoadTakesOnlyIntegerResults) {
    Write(
        R"({"selfId": 5, "ticketId": "t", "trackNo": "n", "userAgreement": "1", /* old */ "logUploadResult": 2})");
    state.SetUserAgreement(CollectionState::kRefused);
    ASSERT_EQ(state.Load(), 0);
    EXPECT_EQ(state.GetCommand()->m_selfId, 5);
    EXPECT_EQ(state.GetUserAgreement(), CollectionState::kRefused);
    EXPECT_EQ(state.GetLogUploadResult(), CollectionState::kUploadFailed);
}

TEST_F(CollectionStateTest, DeleteRemovesTheFileOnce) {
    Write("{}");
    // Delete returns 0 when it removed the file and -1 on the second call, when nothing is left to
    // remove.
    EXPECT_EQ(state.Delete(), 0);
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(state.Delete(), -1);
}

}  // namespace
