/*
 * Tests CCommAgentRequest's wire format and its opening of connections. The receiving end is an
 * os::LocalSocketServer listening under the pipe name, or an IAgentReqEvent listener. TestSender
 * reaches the protected constructor that takes a full name, and it exposes the retrying open.
 * CaptureOneConnection collects the bytes of one connection on another thread, so the test can
 * compare whole frames byte for byte.
 */
#include "CCommAgentRequest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IAgentReqEvent.h"
#include "os/LocalSocketServer.h"
#include "testing/TempFolder.h"

namespace {

using namespace std::chrono_literals;

class TestSender : public CCommAgentRequest {
public:
    // FullPipeName makes the given name the exact one the server below listens on.
    TestSender(uint32_t senderId, std::wstring pipeName)
        : CCommAgentRequest(senderId, FullPipeName{std::move(pipeName)}) {}
    using CCommAgentRequest::GetNamedPipeHandle;
};

// Each test gets its own runtime folder, so pipe names never meet another test's.
class PipeTest : public ::testing::Test {
protected:
    // The last argument, 1, replaces any inherited value.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", m_folder.Path().c_str(), 1); }

    // Accepts one connection and returns every byte the client sent before closing.
    static std::future<std::string> CaptureOneConnection(os::LocalSocketServer& server) {
        // The read runs on its own thread because Send blocks until it has written its bytes.
        // Reading ends when ReadSome returns zero or less. The lambda holds `server` by reference,
        // so each future must be read before its server is destroyed.
        return std::async(std::launch::async, [&server] {
            os::LocalSocket connection = server.Accept(5000);
            std::string bytes;
            char buffer[4096];
            long got;
            while ((got = connection.ReadSome(buffer, sizeof(buffer), 5000)) > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            }
            return bytes;
        });
    }

    const testsupport::TempFolder m_folder{"kestrel-commagent"};
};

// Each int becomes one char, so the tests can write expected frames as byte lists.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// The two cases differ only in the sender-id field; an empty payload makes the length field 0 and
// leaves only the 16-byte header.
TEST_F(PipeTest, EmptyToolStartedFrameIsExactlySixteenBytesFromEitherSender) {
    const struct {
        uint32_t senderId;
        std::string expected;
    } cases[] = {
        {1, Bytes({0x0B, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {2, Bytes({0x0B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        // Each case gets its own name, so the second server never meets the first one's
        // connection.
        const std::wstring name = L"\\\\.\\pipe\\frame" + std::to_wstring(c.senderId);
        os::LocalSocketServer server = os::LocalSocketServer::Listen(name);
        ASSERT_TRUE(server.IsValid());
        auto received = CaptureOneConnection(server);
        TestSender sender(c.senderId, name);
        EXPECT_EQ(sender.Send(ToolStarted, ""), 0);
        EXPECT_EQ(received.get(), c.expected) << "sender " << c.senderId;
    }
}

TEST_F(PipeTest, PayloadFollowsHeaderWithItsLength) {
    const std::wstring name = L"\\\\.\\Pipe\\payload";
    os::LocalSocketServer server = os::LocalSocketServer::Listen(name);
    ASSERT_TRUE(server.IsValid());
    auto received = CaptureOneConnection(server);
    std::string payload(300, 'x');
    payload[0] = '{';
    payload[299] = '}';
    TestSender sender(2, name);
    ASSERT_EQ(sender.Send(UploadCompleted, payload), 0);
    const std::string frame = received.get();
    // 316 bytes are the 16-byte header plus the 300-byte payload.
    ASSERT_EQ(frame.size(), 316u);
    // The last four header bytes, 0x2C 0x01 0 0, are 300 in little-endian.
    EXPECT_EQ(frame.substr(0, 16), Bytes({0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x01, 0, 0}));
    EXPECT_EQ(frame.substr(16), payload);
}

TEST_F(PipeTest, SendWithNobodyListeningFailsAfterAboutOneSecond) {
    TestSender sender(1, L"\\\\.\\Pipe\\nobody");
    const auto start = std::chrono::steady_clock::now();
    // 6 is SendPipeFailed. At least 900 ms shows the single open waited out kOpenTimeoutMs; under
    // 3 s shows Send did not use the retrying open.
    EXPECT_EQ(sender.Send(StartupInfo, "{}"), 6);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(PipeTest, RetryingOpenWaitsForAServerThatComesLate) {
    const std::wstring name = L"\\\\.\\Pipe\\late";
    TestSender sender(1, name);
    // With retry 0 there is one open, and with nobody listening the handle is invalid.
    EXPECT_FALSE(sender.GetNamedPipeHandle(0).IsValid());

    std::promise<void> done;
    // The server appears 1.5 s later and keeps the accepted connection until `done` is set, so the
    // retrying open below can reach it.
    std::thread lateServer([&] {
        std::this_thread::sleep_for(1500ms);
        os::LocalSocketServer server = os::LocalSocketServer::Listen(name);
        os::LocalSocket connection = server.Accept(10000);
        done.get_future().wait_for(10s);
    });
    NamedPipeHandle handle = sender.GetNamedPipeHandle(1);
    EXPECT_TRUE(handle.IsValid());
    done.set_value();
    lateServer.join();
}

// The frame as the listening base hands it over: both ends agree on header and payload.
class RecordingListener : public IAgentReqEvent {
public:
    ~RecordingListener() override { StopListenOnNamedPipe(); }
    // Reads the payload length from bytes 12 to 15, little-endian, and copies that many bytes
    // after the 16-byte header.
    void HandleNamedPipeMessage(uint32_t type, const char* data) override {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            length |= static_cast<uint32_t>(static_cast<unsigned char>(data[12 + i])) << (8 * i);
        }
        std::lock_guard lock(m_mutex);
        received.emplace_back(type, std::string(data + 16, length));
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return received.size();
    }
    std::vector<std::pair<uint32_t, std::string>> received;

private:
    std::mutex m_mutex;
};

TEST_F(PipeTest, ListenerReceivesWhatTheSenderSent) {
    const std::wstring name = L"\\\\.\\Pipe\\SkeinHelper_test";
    RecordingListener listener;
    ASSERT_TRUE(listener.StartListenOnNamedPipe(name));
    TestSender tool(2, name);
    ASSERT_EQ(tool.Send(UploadCompleted, R"({"userID":"7","logUrl":"http://x/y"})"), 0);
    ASSERT_EQ(tool.Send(KillHostApp, ""), 0);
    for (int i = 0; i < 300 && listener.Count() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Stopping first means no further callback touches `received`, which is read below without the
    // lock.
    listener.StopListenOnNamedPipe();
    ASSERT_EQ(listener.received.size(), 2u);
    EXPECT_EQ(listener.received[0].first, 1u);
    EXPECT_EQ(listener.received[0].second, R"({"userID":"7","logUrl":"http://x/y"})");
    // 12 is KillHostApp, sent with an empty payload.
    EXPECT_EQ(listener.received[1], std::make_pair(12u, std::string()));
}

}  // namespace
