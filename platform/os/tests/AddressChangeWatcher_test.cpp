#include "os/AddressChangeWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "os/UniqueFd.h"

namespace {

using namespace std::chrono_literals;

// A named network namespace of this test, removed at the end.
class PrivateNetns {
public:
    PrivateNetns() : m_name("kst-addr-" + std::to_string(getpid())) {
        m_ready = geteuid() == 0 && Run("ip netns add " + m_name);
    }
    ~PrivateNetns() {
        if (m_ready) Run("ip netns del " + m_name);
    }
    bool Ready() const { return m_ready; }
    bool Exec(const std::string& command) const { return Run("ip -n " + m_name + " " + command); }
    // A software interface named d0 that is up: a dummy, or one end of a veth pair on kernels
    // built without dummy devices.
    bool AddInterface() const {
        return (Exec("link add d0 type dummy") || Exec("link add d0 type veth peer name d0peer")) &&
               Exec("link set d0 up");
    }

    // Builds `make()` on a thread inside the namespace, so what it opens belongs to the namespace.
    template <class Make>
    auto BuildInside(Make make) const {
        decltype(make()) made;
        std::thread([&] {
            os::UniqueFd fd(open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.IsValid() && setns(fd.Get(), CLONE_NEWNET) == 0) made = make();
        }).join();
        return made;
    }

private:
    static bool Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string m_name;
    bool m_ready = false;
};

bool WaitFor(const std::atomic<int>& counter, int atLeast) {
    for (int k = 0; k < 500 && counter.load() < atLeast; ++k) std::this_thread::sleep_for(20ms);
    return counter.load() >= atLeast;
}

TEST(AddressChangeWatcher, AddressChangesInItsNamespaceAreReportedUntilStopped) {
    PrivateNetns netns;
    if (!netns.Ready()) GTEST_SKIP() << "needs root and network namespaces (ip netns add refused)";
    ASSERT_TRUE(netns.AddInterface());

    std::atomic<int> calls{0};
    auto watcher = netns.BuildInside(
        [&] { return std::make_unique<os::AddressChangeWatcher>([&] { calls.fetch_add(1); }); });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->Watching());

    ASSERT_TRUE(netns.Exec("addr add 10.77.0.1/24 dev d0"));
    EXPECT_TRUE(WaitFor(calls, 1));
    const int afterAdd = calls.load();
    ASSERT_TRUE(netns.Exec("addr del 10.77.0.1/24 dev d0"));
    EXPECT_TRUE(WaitFor(calls, afterAdd + 1));

    watcher->Stop();
    EXPECT_FALSE(watcher->Watching());
    const int afterStop = calls.load();
    ASSERT_TRUE(netns.Exec("addr add 10.77.0.2/24 dev d0"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), afterStop);
}

}  // namespace
