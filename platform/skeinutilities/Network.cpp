/*
 * Reports whether any network interface other than loopback is up and has at least one address. A
 * failure to list the interfaces is logged and counts as not connected.
 */
#include "Network.h"

#include <Poco/Net/NetworkInterface.h>

#include <exception>
#include <string>

#include "os/DebugSink.h"

namespace Network {

bool IsNetworkConnected() {
    try {
        for (const Poco::Net::NetworkInterface& networkInterface :
             Poco::Net::NetworkInterface::list(true, true)) {
            if (networkInterface.isLoopback() || !networkInterface.isUp()) {
                continue;
            }
            if (!networkInterface.addressList().empty()) {
                return true;
            }
        }
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[Network] interfaces not listed: ") + e.what());
    } catch (...) {
    }
    return false;
}

}  // namespace Network
