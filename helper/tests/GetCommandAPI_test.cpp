#include "GetCommandAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "DevServer.h"
#include "HTTPConnection.h"
#include "SkeinConfiguration.h"
#include "testing/HelperSession.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Skein::GetCommandAPI;

// The poll runs inside the host's process: whatever the command server sends, it takes at most
// 1 MiB of memory and ends by its deadline, or at once when the helper ends.
class GetCommandAPITest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HTTPClient::HTTPConnection::GlobalInit());
        ASSERT_TRUE(m_server.Start());
        SkeinConfiguration::SetServerBaseUrl(m_server.BaseUrl());
    }
    void TearDown() override {
        SkeinConfiguration::SetRequestDeadlines(RequestDeadlines());
        SkeinConfiguration::SetServerBaseUrl("");
    }

    // One poll and how long it took.
    std::pair<HTTPClient::Response, std::chrono::steady_clock::duration> Poll(GetCommandAPI& api) {
        Environment environment;
        environment.userAgent = "Kestrel/1.0";
        const auto start = std::chrono::steady_clock::now();
        HTTPClient::Response response = api.Request(environment, "ticket");
        return {std::move(response), std::chrono::steady_clock::now() - start};
    }

    TempFolder m_folder;
    DevServer m_server{m_folder.Path() / "server"};
};

TEST_F(GetCommandAPITest, AGzipBombAnswerIsCutAtTheLimitAsWritten) {
    DevFault bomb;
    bomb.gzipBombBytes = int64_t{1} << 30;  // 1 GiB of zeros, about 1 MiB on the wire
    m_server.State().SetFault(DevEndpoint::Command, bomb);
    GetCommandAPI api;
    const auto [response, took] = Poll(api);
    EXPECT_EQ(response.status, 63);
    EXPECT_LE(static_cast<int64_t>(response.body.size()), GetCommandAPI::kMaxAnswerBytes);
}

TEST_F(GetCommandAPITest, ATricklingAnswerEndsByTheDeadlineOrWhenCancelled) {
    DevFault trickle;
    trickle.trickle = true;
    m_server.State().SetFault(DevEndpoint::Command, trickle);

    RequestDeadlines deadlines;
    deadlines.report = 1s;
    SkeinConfiguration::SetRequestDeadlines(deadlines);
    {
        GetCommandAPI api;
        const auto [response, took] = Poll(api);
        EXPECT_EQ(response.status, 28);
        EXPECT_LT(took, 4s);
    }

    SkeinConfiguration::SetRequestDeadlines(RequestDeadlines());  // 30 s: the cancel must end it
    auto stop = std::make_shared<std::atomic<bool>>(false);
    GetCommandAPI api(stop);
    std::thread helperEnds([stop] {
        std::this_thread::sleep_for(500ms);
        stop->store(true);
    });
    const auto [response, took] = Poll(api);
    helperEnds.join();
    EXPECT_EQ(response.status, 42);
    EXPECT_LT(took, 4s);
}

}  // namespace
