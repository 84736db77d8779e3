/*
 * Wraps the ip tool to make, use and delete a named network namespace, and moves a thread into it
 * through the namespace's file under /run/netns.
 */
#include "testing/PrivateNetns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "os/UniqueFd.h"

namespace testsupport {
namespace {

// True only when the command exits with status 0; its output and errors are discarded.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

PrivateNetns::PrivateNetns(const std::string& purpose)
    : m_name("kst-" + purpose + "-" + std::to_string(::getpid())) {
    // When not root it makes no attempt, so m_ready stays false and the destructor deletes
    // nothing.
    m_ready = ::geteuid() == 0 && Shell("ip netns add " + m_name);
}

PrivateNetns::~PrivateNetns() {
    if (m_ready) Shell("ip netns del " + m_name);
}

bool PrivateNetns::Exec(const std::string& command) const { return Shell("ip -n " + m_name + " " + command); }

bool PrivateNetns::AddInterface() const {
    // Tries a dummy first and falls back to a veth pair; either way d0 must then be brought up for
    // this to succeed.
    return (Exec("link add d0 type dummy") || Exec("link add d0 type veth peer name d0peer")) &&
           Exec("link set d0 up");
}

bool PrivateNetns::Enter() const {
    os::UniqueFd fd(::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC));
    // setns moves only the calling thread; the descriptor is closed when fd goes, and the thread
    // stays in the namespace.
    return fd.IsValid() && ::setns(fd.Get(), CLONE_NEWNET) == 0;
}

}  // namespace testsupport
