/*
 * Tests ProgressHandler against the test thread acting as the host on its named status pipe. The
 * constructor blocks until a host connects, so Connect builds the handler on an async thread while
 * the test thread connects. Each progress or finish call then arrives as an 8-byte record, which
 * ReadStatus decodes into a StatusLine of download and install values. Other tests cover a host
 * that closes or stops reading, a pipe name that is already taken, and reports from several
 * threads. Each fixture takes a fresh brand, so each test has its own pipe name.
 */
#include "ProgressHandler.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "os/LocalSocket.h"
#include "os/LocalSocketServer.h"
#include "support/UpgraderTestHost.h"

namespace {

using namespace std::chrono_literals;

// The name the host connects to; every test relies on it matching the pipe the handler opens for
// the same brand.
std::wstring StatusPipe(const std::wstring& brand) { return L"\\\\.\\pipe\\VelmoUpgraderPipe_" + brand; }

// A handler and the host's end of its status pipe, connected.
struct Connected {
    std::unique_ptr<ProgressHandler> handler;
    os::LocalSocket host;
};

// Connects with a 5000 ms limit while the handler's constructor waits on its own thread. The
// handler is kept only if construction ends within 10 s; otherwise it stays null and each caller's
// ASSERT on both members fails.
Connected Connect(const std::wstring& brand) {
    auto constructed =
        std::async(std::launch::async, [&brand] { return std::make_unique<ProgressHandler>(brand); });
    Connected pair;
    pair.host = os::LocalSocket::Connect(StatusPipe(brand), 5000);
    if (constructed.wait_for(10s) == std::future_status::ready) pair.handler = constructed.get();
    return pair;
}

// Stops after count records or at the first read that is not Ok within 5000 ms, so a missing
// record shows up as a shorter vector in the comparison instead of an endless wait.
std::vector<StatusLine> ReadStatus(os::LocalSocket& host, size_t count) {
    std::vector<StatusLine> lines;
    std::array<uint8_t, 8> record{};
    while (lines.size() < count && host.ReadExact(record.data(), record.size(), 5000) == os::IoStatus::Ok) {
        lines.push_back(DecodeStatus(record.data()));
    }
    return lines;
}

class ProgressHandlerTest : public testing::Test {
protected:
    void SetUp() override { ProcessLog(); }
    // A fresh brand per test, so no test can meet a pipe left behind by another.
    const std::wstring m_brand = UniqueBrand();
};

TEST_F(ProgressHandlerTest, ConstructorWaitsForTheHostToConnect) {
    auto constructed =
        std::async(std::launch::async, [this] { return std::make_unique<ProgressHandler>(m_brand); });
    // Still pending after 300 ms: with no host connected, the constructor has not returned.
    EXPECT_EQ(constructed.wait_for(300ms), std::future_status::timeout);
    os::LocalSocket host = os::LocalSocket::Connect(StatusPipe(m_brand), 5000);
    ASSERT_TRUE(host.IsValid());
    ASSERT_EQ(constructed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(constructed.get()->IsDownloadFinished());
}

TEST_F(ProgressHandlerTest, ARunReportsItsPercentsInOrderAndSetsTheFlagsAfterTheirRecords) {
    auto [handler, host] = Connect(m_brand);
    ASSERT_TRUE(handler && host.IsValid());
    handler->SetDownloadProgress(1);
    handler->SetDownloadProgress(50);
    handler->DownloadFinished(0);
    EXPECT_TRUE(handler->IsDownloadFinished());
    EXPECT_FALSE(handler->IsInstallFinished());
    handler->SetInstallProgress(1);
    handler->InstallFinished(0);
    EXPECT_TRUE(handler->IsInstallFinished());
    // Traced: progress 1 and 50 fill the download column, and DownloadFinished(0) sends 100.
    // Install progress 1 keeps download at 100, and InstallFinished(0) sends install 100. The flag
    // checks above ran before this read, so each flag was already set when its finish call
    // returned.
    EXPECT_EQ(ReadStatus(host, 5),
              (std::vector<StatusLine>{{1, 0}, {50, 0}, {100, 0}, {100, 1}, {100, 100}}));
}

TEST_F(ProgressHandlerTest, FailedDownloadSendsMinusOneAndReleasesBothWaits) {
    auto [handler, host] = Connect(m_brand);
    ASSERT_TRUE(handler && host.IsValid());
    // Blocks on either wait first and then on the install wait; the future becomes ready only if
    // the failed download releases both.
    auto waiter = std::async(std::launch::async, [&h = *handler] {
        h.WaitForDownloadOrInstallFinished();
        h.WaitForInstallFinished();
    });
    handler->DownloadFinished(-4);
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
    // The failure code -4 is not passed on: the download column reads -1.
    EXPECT_EQ(ReadStatus(host, 1), (std::vector<StatusLine>{{-1, 0}}));
    handler->InstallFinished(-1);
    // The download column keeps its -1 when the install failure is added.
    EXPECT_EQ(ReadStatus(host, 1), (std::vector<StatusLine>{{-1, -1}}));
}

TEST_F(ProgressHandlerTest, AHostThatLeavesEndsTheRunAtTheNextReport) {
    auto [handler, host] = Connect(m_brand);
    ASSERT_TRUE(handler && host.IsValid());
    handler->SetDownloadProgress(1);
    host.Close();
    EXPECT_FALSE(handler->IsDownloadFinished()) << "nothing notices before a report";
    // This write fails on the closed pipe, and that failure sets both finished flags.
    handler->SetDownloadProgress(2);
    EXPECT_TRUE(handler->IsDownloadFinished());
    EXPECT_TRUE(handler->IsInstallFinished());
    // Reports after that are harmless.
    handler->SetInstallProgress(5);
}

TEST_F(ProgressHandlerTest, AHostThatStopsReadingEndsTheRunWhenAWriteTimesOut) {
    auto [handler, host] = Connect(m_brand);
    ASSERT_TRUE(handler && host.IsValid());
    const auto started = std::chrono::steady_clock::now();
    // Fills the socket buffer until one record cannot be written within its time-out.
    for (int i = 0; i < 1'000'000 && !handler->IsDownloadFinished(); ++i)
        handler->SetDownloadProgress(i % 100);
    EXPECT_TRUE(handler->IsDownloadFinished());
    EXPECT_TRUE(handler->IsInstallFinished());
    // At least 2900 ms must pass, so the failing write waited out its time-out instead of failing
    // at once; the million-report bound only keeps the loop finite.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST_F(ProgressHandlerTest, APipeThatCannotBeCreatedSetsBothFlagsAtOnce) {
    // Another listener holds the pipe name, so the handler cannot create its own pipe.
    const auto taken = os::LocalSocketServer::Listen(StatusPipe(m_brand));
    ASSERT_TRUE(taken.IsValid());
    const size_t mark = ProcessLog().Count();
    ProgressHandler handler(m_brand);
    EXPECT_TRUE(handler.IsDownloadFinished());
    EXPECT_TRUE(handler.IsInstallFinished());
    // Returns at once, because the failed construction already set the flag.
    handler.WaitForInstallFinished();
    EXPECT_TRUE(ProcessLog().WaitForText(mark, "Failed to create pipe."));
    handler.SetDownloadProgress(3);  // no pipe: the report is dropped
}

TEST_F(ProgressHandlerTest, ReportsFromSeveralThreadsArriveAsWholeRecords) {
    auto [handler, host] = Connect(m_brand);
    ASSERT_TRUE(handler && host.IsValid());
    constexpr int kThreads = 4;
    constexpr int kReports = 200;
    std::vector<StatusLine> received;
    // Reads while the reporters write, so a full socket buffer cannot stall them. It stops after
    // all 800 records or at a read that times out.
    std::thread reader([&] { received = ReadStatus(host, kThreads * kReports); });
    {
        // The jthreads join when this block ends, before the reader is joined.
        std::vector<std::jthread> reporters;
        for (int t = 0; t < kThreads; ++t) {
            reporters.emplace_back([&h = *handler, t] {
                for (int i = 0; i < kReports; ++i) {
                    // Even-numbered threads report download progress and odd ones install
                    // progress, all with values 0..100 from i % 101.
                    if (t % 2 == 0) {
                        h.SetDownloadProgress(i % 101);
                    } else {
                        h.SetInstallProgress(i % 101);
                    }
                }
            });
        }
    }
    reader.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kReports));
    // Together with the exact count, this 0..100 range check on both fields of every record is how
    // the test tells that records were not interleaved.
    for (const auto& line : received) {
        EXPECT_TRUE(line.download >= 0 && line.download <= 100 && line.install >= 0 && line.install <= 100);
    }
}

}  // namespace
