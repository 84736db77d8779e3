#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "os/AddressChangeWatcher.h"
#include "os/UniqueFd.h"
#include "os/WatcherThread.h"

namespace os {

class AddressChangeWatcher::Impl {
public:
    explicit Impl(std::function<void()> onChange) : m_thread(std::move(onChange)) {
        m_socket.Reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (!m_socket.IsValid() ||
            bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            std::printf("NotifyAddrChange error...%d\n", errno);
            std::fflush(stdout);
            m_socket.Reset();
            return;
        }
        if (!m_thread.Start(m_socket.Get(), [this](short events) { return Read(events); })) m_socket.Reset();
    }

    ~Impl() { Stop(); }

    bool Watching() const { return m_thread.Running(); }

    void Stop() { m_thread.Stop(); }

private:
    WatchStep Read(short events) {
        if (events & (POLLERR | POLLHUP | POLLNVAL)) {
            // An overflowed receive buffer shows as an error: changes were missed, so report one.
            int pending = 0;
            socklen_t length = sizeof(pending);
            getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &pending, &length);
            return pending == ENOBUFS ? WatchStep::kChanged : WatchStep::kEnd;
        }
        return DrainMessages() ? WatchStep::kChanged : WatchStep::kQuiet;
    }

    // An address as the kernel names it in its messages, with the flags a change of state alters.
    using AddressKey = std::tuple<int, int, int, std::string>;

    // Whether an address message tells of a change: a new address, one gone, or new flags. The
    // kernel sends RTM_NEWADDR again for every renewal of an IPv6 address's lifetimes, which
    // changes nothing the host could report.
    bool IsChange(const nlmsghdr* header) {
        const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
        int length = static_cast<int>(IFA_PAYLOAD(header));
        std::string address;
        uint32_t flags = message->ifa_flags;
        for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == IFA_ADDRESS || attribute->rta_type == IFA_LOCAL) {
                address.assign(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
            } else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                std::memcpy(&flags, RTA_DATA(attribute), sizeof(uint32_t));
            }
        }
        const AddressKey key{static_cast<int>(message->ifa_index), message->ifa_family,
                             message->ifa_prefixlen, address};
        if (header->nlmsg_type == RTM_DELADDR) {
            m_known.erase(key);
            return true;
        }
        const auto [known, inserted] = m_known.try_emplace(key, flags);
        if (inserted) return true;
        if (known->second == flags) return false;
        known->second = flags;
        return true;
    }

    // Reads every queued message; true when one of them is an address change.
    bool DrainMessages() {
        bool changed = false;
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t received = recv(m_socket.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (received < 0) {
                if (errno == ENOBUFS) changed = true;
                if (errno == EINTR || errno == ENOBUFS) continue;
                return changed;
            }
            int remaining = static_cast<int>(received);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if ((header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) &&
                    IsChange(header))
                    changed = true;
            }
        }
    }

    // The addresses seen in messages so far, with their flags; the watcher's thread alone uses it.
    std::map<AddressKey, uint32_t> m_known;
    UniqueFd m_socket;
    // Declared last: it stops before what its thread reads goes.
    WatcherThread m_thread;
};

AddressChangeWatcher::AddressChangeWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(std::move(onChange))) {}

AddressChangeWatcher::~AddressChangeWatcher() = default;

bool AddressChangeWatcher::Watching() const { return m_impl->Watching(); }

void AddressChangeWatcher::Stop() { m_impl->Stop(); }

}  // namespace os
