// The statistics collector down, end to end: the host stand-in KESTREL sends its events through the
// real statistics library and report client to the reference server's event intake. While the
// collector refuses or fails, a run still ends within its bound and keeps its events in the spool; the
// next run after the collector is back delivers them, and every event arrives exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <set>

#include "DevServer.h"
#include "testing/ChildProgram.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

struct Delivery {
    std::size_t events = 0;
    std::size_t distinct = 0;  // by run and number
};

Delivery Received(DevServer& server) {
    const Json::Value snapshot = server.State().Events().Snapshot();
    Delivery delivery;
    std::set<std::string> keys;
    for (const auto& event : snapshot["events"]) {
        ++delivery.events;
        keys.insert(event["instance"].asString() + "/" + event["seq"].asString());
    }
    delivery.distinct = keys.size();
    return delivery;
}

TEST(StatisticsFaults, EventsSentWhileTheCollectorIsDownArriveLaterExactlyOnce) {
    struct Case {
        const char* name;
        DevFault fault;
    };
    DevFault refused;
    refused.refuse = true;
    DevFault failing;
    failing.status = 503;
    for (const Case& c :
         {Case{"collector down (connections reset)", refused}, Case{"collector failing (503)", failing}}) {
        SCOPED_TRACE(c.name);
        TempFolder scratch("kestrel-faults-statistics");
        DevServer server("");
        ASSERT_TRUE(server.Start());
        const ChildProgram::Overrides environment = {{"HOME", scratch.Path().string()},
                                                     {"XDG_CONFIG_HOME", scratch.Path().string()}};
        const std::vector<std::string> args = {"statistics", "--spool", (scratch.Path() / "spool").string(),
                                               "--collector", server.BaseUrl() + "/statistics/v1/events"};
        const char* host = std::getenv("KESTREL_FAULTS_HOST");
        ASSERT_NE(host, nullptr);

        ASSERT_TRUE(ChildProgram::Run(host, args, environment, 120s));
        ASSERT_TRUE(WaitUntil([&] { return Received(server).events == 5; }, 10s, kSlowPoll));

        server.State().SetFault(DevEndpoint::Events, c.fault);
        const auto started = std::chrono::steady_clock::now();
        const auto down = ChildProgram::Run(host, args, environment, 120s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(down.has_value()) << "the run while the collector is down did not end well";
        EXPECT_EQ(Received(server).events, 5u);

        server.State().ClearFaults();
        const auto after = ChildProgram::Run(host, args, environment, 120s);
        EXPECT_TRUE(after.has_value());
        EXPECT_TRUE(WaitUntil([&] { return Received(server).events >= 15; }, 20s, kSlowPoll));
        std::this_thread::sleep_for(500ms);
        const Delivery delivery = Received(server);
        EXPECT_EQ(delivery.events, 15u);
        EXPECT_EQ(delivery.distinct, 15u);
        std::cout << "| " << c.name << " | run ended in its bound, events spooled; next run delivered "
                  << delivery.distinct << "/15 distinct, " << delivery.events << " received | " << std::fixed
                  << std::setprecision(1) << seconds << " s |" << std::endl;
    }
}

}  // namespace
