#include "IAgentReqEvent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NamedPipe.h"
#include "SkeinParser.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

std::string Frame(uint32_t type, uint32_t sender, const std::string& payload) {
    std::string frame(16, '\0');
    const uint32_t fields[4] = {type, sender, 0, static_cast<uint32_t>(payload.size())};
    for (int f = 0; f < 4; ++f) {
        for (int b = 0; b < 4; ++b) {
            frame[f * 4 + b] = static_cast<char>((fields[f] >> (8 * b)) & 0xFF);
        }
    }
    return frame + payload;
}

struct Message {
    uint32_t type;
    std::string frame;  // header and payload as handed over
    bool nulAfterPayload;
    std::string parsedPayload;
};

class Listener : public IAgentReqEvent {
public:
    ~Listener() override { StopListenOnNamedPipe(); }
    void HandleNamedPipeMessage(uint32_t type, const char* data) override {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            length |= static_cast<uint32_t>(static_cast<unsigned char>(data[12 + i])) << (8 * i);
        }
        Message message{type, std::string(data, 16 + length), data[16 + length] == '\0',
                        SkeinParser::ParseNamedPipeDataToString(data)};
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(message));
    }
    std::vector<Message> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    bool WaitFor(size_t count) {
        return testsupport::WaitUntil([&] { return Messages().size() >= count; }, 5s);
    }

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

class AgentReqEventTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", m_folder.Path().c_str(), 1); }

    static void Send(const std::wstring& name, const std::string& bytes) {
        NamedPipeHandle pipe = OpenNamedPipeHandle(name, 2000);
        ASSERT_TRUE(pipe.IsValid());
        size_t done = 0;
        while (done < bytes.size()) {
            const long written = pipe.Write(bytes.data() + done, bytes.size() - done);
            ASSERT_GT(written, 0);
            done += static_cast<size_t>(written);
        }
    }

    const testsupport::TempFolder m_folder{"kestrel-agentreq"};
    const std::wstring m_name = L"\\\\.\\Pipe\\SkeinHelper_test";
};

TEST_F(AgentReqEventTest, EachFrameReachesTheHandlerWholeWithItsType) {
    Listener listener;
    ASSERT_TRUE(listener.StartListenOnNamedPipe(m_name));
    const std::string json = R"({"userID":"42","logUrl":"https://logs/x.zip"})";
    Send(m_name, Frame(1, 2, json));
    Send(m_name, Frame(13, 2, ""));
    const std::string big(1 << 20, 'z');
    Send(m_name, Frame(2, 1, big));
    ASSERT_TRUE(listener.WaitFor(3));
    listener.StopListenOnNamedPipe();

    const auto messages = listener.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, 1u);
    EXPECT_EQ(messages[0].frame, Frame(1, 2, json));
    EXPECT_EQ(messages[0].parsedPayload, json);
    EXPECT_EQ(messages[1].type, 13u);
    EXPECT_EQ(messages[1].parsedPayload, "");
    EXPECT_EQ(messages[2].parsedPayload.size(), big.size());
    for (const auto& m : messages) {
        EXPECT_TRUE(m.nulAfterPayload);
    }
}

TEST_F(AgentReqEventTest, OnePipeOneListenerAndNothingAfterStop) {
    Listener listener;
    ASSERT_TRUE(listener.StartListenOnNamedPipe(m_name));
    EXPECT_FALSE(listener.StartListenOnNamedPipe(m_name)) << "already listening";
    Listener rival;
    EXPECT_FALSE(rival.StartListenOnNamedPipe(m_name)) << "the pipe is served by a live listener";

    listener.StopListenOnNamedPipe();
    EXPECT_FALSE(OpenNamedPipeHandle(m_name, 200).IsValid());
    EXPECT_TRUE(listener.Messages().empty());

    // Listening again after a stop works, and so does the other object now that the pipe is free.
    ASSERT_TRUE(rival.StartListenOnNamedPipe(m_name));
    Send(m_name, Frame(11, 2, ""));
    EXPECT_TRUE(rival.WaitFor(1));
    EXPECT_TRUE(listener.Messages().empty());
}

}  // namespace
