#pragma once

#include "SkeinExport.h"

namespace Network {

// True when some network interface other than loopback is up and has an address. Any thread.
SKEIN_API bool IsNetworkConnected();

}  // namespace Network
