#include "os/LocalSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/FramePipeServer.h"
#include "os/LocalSocketServer.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

using testsupport::TempFolder;

namespace {

using namespace std::chrono_literals;

std::string Frame(uint32_t type, const std::string& payload) {
    std::string frame(16, '\0');
    const uint32_t fields[4] = {type, 2, 0, static_cast<uint32_t>(payload.size())};
    for (int f = 0; f < 4; ++f) {
        for (int b = 0; b < 4; ++b) {
            frame[f * 4 + b] = static_cast<char>((fields[f] >> (8 * b)) & 0xFF);
        }
    }
    return frame + payload;
}

// Collects what the server hands over.
class Collector {
public:
    os::FramePipeServer::Handler Handler() {
        return [this](const char* frame, size_t size) {
            std::lock_guard lock(m_mutex);
            m_frames.emplace_back(frame, size);
            m_terminated.push_back(frame[size] == '\0');
        };
    }
    bool WaitFor(size_t count) {
        return testsupport::WaitUntil([&] { return Frames().size() >= count; }, 5s);
    }
    std::vector<std::string> Frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<bool> Terminated() {
        std::lock_guard lock(m_mutex);
        return m_terminated;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
    std::vector<bool> m_terminated;
};

class LocalPipeTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", m_runtime.Path().c_str(), 1); }

    void SendRaw(const std::wstring& name, const std::string& bytes) {
        os::LocalSocket client = os::LocalSocket::Connect(name, 2000);
        ASSERT_TRUE(client.IsValid());
        ASSERT_EQ(client.WriteAll(bytes.data(), bytes.size(), 2000), os::IoStatus::Ok);
    }

    TempFolder m_runtime;
};

TEST_F(LocalPipeTest, PipeNamesMapIntoThePrivatePipeFolder) {
    const std::string folder = m_runtime / "kestrel/pipe";
    EXPECT_EQ(os::LocalSocket::PathForName(L"\\\\.\\pipe\\Skein_root"), folder + "/Skein_root");
    EXPECT_EQ(os::LocalSocket::PathForName(L"\\\\.\\PIPE\\VelmoUpgraderPipe_x"),
              folder + "/VelmoUpgraderPipe_x");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Names that are not plain, or too long for a socket address, become digests; two long names that
    // share a long prefix stay apart.
    const std::wstring longA = L"\\\\.\\pipe\\" + std::wstring(200, L'a') + L"1";
    const std::wstring longB = L"\\\\.\\pipe\\" + std::wstring(200, L'a') + L"2";
    const std::string pathA = os::LocalSocket::PathForName(longA);
    const std::string pathB = os::LocalSocket::PathForName(longB);
    EXPECT_NE(pathA, pathB);
    EXPECT_LT(pathA.size(), sizeof(sockaddr_un::sun_path));
    EXPECT_EQ(pathA.rfind(folder + "/h-", 0), 0u);
    for (const wchar_t* odd : {L"\\\\.\\pipe\\../escape", L"\\\\.\\pipe\\", L"\\\\.\\pipe\\a/b"}) {
        const std::string path = os::LocalSocket::PathForName(odd);
        EXPECT_EQ(path.rfind(folder + "/h-", 0), 0u) << path;
    }
}

TEST_F(LocalPipeTest, ServerHandsOverWholeFramesInOrder) {
    Collector collector;
    os::FramePipeServer server;
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\frames", collector.Handler()));
    // Two frames on one connection, written in awkward pieces, then one on a second connection.
    const std::string first = Frame(1, R"({"userID":"1"})");
    const std::string second = Frame(11, "");
    {
        os::LocalSocket client = os::LocalSocket::Connect(L"\\\\.\\pipe\\frames", 2000);
        ASSERT_TRUE(client.IsValid());
        const std::string both = first + second;
        for (size_t at = 0; at < both.size(); at += 7) {
            ASSERT_EQ(client.WriteAll(both.data() + at, std::min<size_t>(7, both.size() - at), 2000),
                      os::IoStatus::Ok);
            std::this_thread::sleep_for(1ms);
        }
    }
    SendRaw(L"\\\\.\\pipe\\frames", Frame(2, "third"));
    ASSERT_TRUE(collector.WaitFor(3));
    server.Stop();
    EXPECT_EQ(collector.Frames(), (std::vector<std::string>{first, second, Frame(2, "third")}));
    EXPECT_EQ(collector.Terminated(), (std::vector<bool>{true, true, true}));
}

TEST_F(LocalPipeTest, OversizedAndTruncatedFramesAreDropped) {
    Collector collector;
    os::FramePipeServer server;
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\bad", collector.Handler()));
    // A header announcing more than the bound: the connection goes before anything is read or allocated.
    std::string huge = Frame(2, "");
    const uint32_t tooLong = os::FramePipeServer::kMaxPayload + 1;
    std::memcpy(&huge[12], &tooLong, 4);
    SendRaw(L"\\\\.\\pipe\\bad", huge + "tail");
    // A frame whose payload stops early, and a header cut short.
    SendRaw(L"\\\\.\\pipe\\bad", Frame(2, "0123456789").substr(0, 21));
    SendRaw(L"\\\\.\\pipe\\bad", Frame(11, "").substr(0, 9));
    // The server still serves the next good frame.
    SendRaw(L"\\\\.\\pipe\\bad", Frame(13, ""));
    ASSERT_TRUE(collector.WaitFor(1));
    server.Stop();
    EXPECT_EQ(collector.Frames(), std::vector<std::string>{Frame(13, "")});
}

TEST_F(LocalPipeTest, StaleSocketFileIsReplacedButALiveServerIsNot) {
    const std::string path = os::LocalSocket::PathForName(L"\\\\.\\pipe\\stale");
    {
        // A socket file whose server is gone.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    Collector collector;
    os::FramePipeServer server;
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\stale", collector.Handler()));
    os::FramePipeServer rival;
    EXPECT_FALSE(rival.Start(L"\\\\.\\pipe\\stale", Collector().Handler()));
    SendRaw(L"\\\\.\\pipe\\stale", Frame(11, ""));
    EXPECT_TRUE(collector.WaitFor(1));
    server.Stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the server removes its socket file";
}

TEST_F(LocalPipeTest, ConnectGivesUpAfterItsTimeout) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(os::LocalSocket::Connect(L"\\\\.\\pipe\\absent", 300).IsValid());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 280ms);
    EXPECT_LT(elapsed, 2s);
}

// We run as root: a child that drops to "nobody" connects to a socket it may reach and sends a frame.
// The server must refuse it and never hand its frame over.
TEST_F(LocalPipeTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    TempFolder open;
    ::chmod(open.Path().c_str(), 0755);
    const std::string path = open / "shared";
    Collector collector;
    os::FramePipeServer server;
    ASSERT_TRUE(server.StartPath(path, collector.Handler()));
    ::chmod(path.c_str(), 0666);

    const std::string foreign = Frame(12, "from nobody");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(3);
        }
        // The server may already have closed it: the write result does not matter, only that it got in.
        [[maybe_unused]] const ssize_t sent = ::send(fd, foreign.data(), foreign.size(), MSG_NOSIGNAL);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign client should reach the socket";

    // The foreign peer connected first and was refused at accept; our own frame comes after it.
    os::LocalSocket own = os::LocalSocket::ConnectPath(path, 2000);
    ASSERT_TRUE(own.IsValid());
    const std::string mine = Frame(11, "");
    ASSERT_EQ(own.WriteAll(mine.data(), mine.size(), 2000), os::IoStatus::Ok);
    own.Close();
    ASSERT_TRUE(collector.WaitFor(1));
    server.Stop();
    EXPECT_EQ(collector.Frames(), std::vector<std::string>{mine});
}

TEST_F(LocalPipeTest, StopEndsAnIdleConnectionAtOnce) {
    Collector collector;
    os::FramePipeServer server;
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\idle", collector.Handler()));
    os::LocalSocket client = os::LocalSocket::Connect(L"\\\\.\\pipe\\idle", 2000);
    ASSERT_TRUE(client.IsValid());
    const std::string half = Frame(2, "abc").substr(0, 8);
    ASSERT_EQ(client.WriteAll(half.data(), half.size(), 2000), os::IoStatus::Ok);
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(collector.Frames().empty());
}

// A peer that stalls half-way through a frame does not hold the pipe: another peer's frame is served
// while it waits, and the stalled one is still served when it goes on within the frame time.
TEST_F(LocalPipeTest, StalledPeerDoesNotHoldThePipeForOthers) {
    Collector collector;
    os::FramePipeServer server(std::chrono::seconds(30));
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\busy", collector.Handler()));
    const std::string slowFrame = Frame(1, R"({"userID":"1","logUrl":"x"})");
    os::LocalSocket slow = os::LocalSocket::Connect(L"\\\\.\\pipe\\busy", 2000);
    ASSERT_TRUE(slow.IsValid());
    ASSERT_EQ(slow.WriteAll(slowFrame.data(), 8, 2000), os::IoStatus::Ok);

    SendRaw(L"\\\\.\\pipe\\busy", Frame(11, ""));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(collector.Frames(), std::vector<std::string>{Frame(11, "")});

    ASSERT_EQ(slow.WriteAll(slowFrame.data() + 8, slowFrame.size() - 8, 2000), os::IoStatus::Ok);
    ASSERT_TRUE(collector.WaitFor(2));
    server.Stop();
    EXPECT_EQ(collector.Frames(), (std::vector<std::string>{Frame(11, ""), slowFrame}));
}

// A frame must arrive whole within the frame time: a peer that trickles bytes in loses its
// connection, its partial frame is dropped, and the pipe goes on serving.
TEST_F(LocalPipeTest, FrameThatTricklesInPastItsTimeIsDropped) {
    Collector collector;
    os::FramePipeServer server(std::chrono::milliseconds(400));
    ASSERT_TRUE(server.Start(L"\\\\.\\pipe\\trickle", collector.Handler()));
    os::LocalSocket trickle = os::LocalSocket::Connect(L"\\\\.\\pipe\\trickle", 2000);
    ASSERT_TRUE(trickle.IsValid());
    const std::string frame = Frame(2, std::string(40, 'p'));
    bool cut = false;
    for (size_t at = 0; at < frame.size() && !cut; ++at) {
        cut = trickle.WriteAll(frame.data() + at, 1, 2000) != os::IoStatus::Ok;
        char byte;
        // The server closing the connection shows as the end of the stream.
        cut = cut || trickle.ReadSome(&byte, 1, 100) == 0;
    }
    EXPECT_TRUE(cut) << "the server kept a connection that trickled for " << frame.size() * 100 << " ms";
    SendRaw(L"\\\\.\\pipe\\trickle", Frame(13, ""));
    ASSERT_TRUE(collector.WaitFor(1));
    server.Stop();
    EXPECT_EQ(collector.Frames(), std::vector<std::string>{Frame(13, "")});
}

}  // namespace
