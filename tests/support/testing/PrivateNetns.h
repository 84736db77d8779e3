#pragma once

#include <string>
#include <thread>

namespace testsupport {

// A named network namespace of this test process ("kst-<purpose>-<pid>"), removed at the end. Ready()
// is false when namespaces cannot be made here (not root, or refused).
class PrivateNetns {
public:
    explicit PrivateNetns(const std::string& purpose);
    ~PrivateNetns();
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    bool Ready() const { return m_ready; }
    // Runs "ip -n <namespace> <command>".
    bool Exec(const std::string& command) const;
    // A software interface d0 that is up: a dummy, or one end of a veth pair on kernels built without
    // dummy devices.
    bool AddInterface() const;

    // Runs `work` on a thread inside the namespace, so what it opens belongs to the namespace, and
    // waits for it; false if it could not enter.
    template <class Work>
    bool RunInside(Work work) const {
        bool entered = false;
        std::thread([&] {
            entered = Enter();
            if (entered) work();
        }).join();
        return entered;
    }

private:
    bool Enter() const;

    std::string m_name;
    bool m_ready = false;
};

}  // namespace testsupport
