#pragma once

#include <Poco/JSON/Object.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SpoolReader.h"

namespace statistics_test {

// The report client's spool, read back: each event with the attributes of its moment.
using tavrin2_test::ReadSpool;
using tavrin2_test::ReadSpoolContents;
using tavrin2_test::SpooledEvent;
using tavrin2_test::TempDir;

// A named network namespace of this test process, removed at the end. Ready() is false when
// namespaces cannot be made here (not root, or refused).
class PrivateNetns {
public:
    explicit PrivateNetns(const std::string& purpose);
    ~PrivateNetns();
    bool Ready() const { return m_ready; }
    // Runs "ip -n <namespace> <command>".
    bool Exec(const std::string& command) const;
    // An interface d0 that is up: a dummy, or one end of a veth pair where the kernel has no dummies.
    bool AddInterface() const;

    // Runs `work` on a thread inside the namespace and waits for it; false if it could not enter.
    template <class Work>
    bool RunInside(Work work) const {
        bool entered = false;
        std::thread([&] {
            const int fd = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) work();
        }).join();
        return entered;
    }

private:
    std::string m_name;
    bool m_ready = false;
};

}  // namespace statistics_test
