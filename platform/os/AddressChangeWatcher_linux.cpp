#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include "os/AddressChangeWatcher.h"
#include "os/UniqueFd.h"

namespace os {

class AddressChangeWatcher::Impl {
public:
    explicit Impl(std::function<void()> onChange) : m_onChange(std::move(onChange)) {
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
        m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_wake.IsValid()) {
            m_socket.Reset();
            return;
        }
        m_thread = std::thread([this] { Run(); });
    }

    ~Impl() { Stop(); }

    bool Watching() const { return m_thread.joinable(); }

    void Stop() {
        if (!m_thread.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake.Get(), &one, sizeof(one));
        m_thread.join();
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_socket.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // An overflowed receive buffer shows as an error: changes were missed, so report one.
                int pending = 0;
                socklen_t length = sizeof(pending);
                getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &pending, &length);
                if (pending != ENOBUFS) return;
                Notify();
                continue;
            }
            if (DrainMessages()) Notify();
        }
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
                if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) changed = true;
            }
        }
    }

    void Notify() {
        try {
            if (m_onChange) m_onChange();
        } catch (...) {
            // The callback's failure ends only this notification.
        }
    }

    std::function<void()> m_onChange;
    UniqueFd m_socket;
    UniqueFd m_wake;
    std::thread m_thread;
};

AddressChangeWatcher::AddressChangeWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>(std::move(onChange))) {}

AddressChangeWatcher::~AddressChangeWatcher() = default;

bool AddressChangeWatcher::Watching() const { return m_impl->Watching(); }

void AddressChangeWatcher::Stop() { m_impl->Stop(); }

}  // namespace os
