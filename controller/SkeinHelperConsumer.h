#pragma once

#include <atomic>

#include "SkeinControllerExport.h"

class ISkeinHelperProvider;

// Base of the controller classes that talk to the host's provider. Holds a borrowed pointer, null
// until set. The pointer itself may be set on one thread and read on the helper's worker; keeping the
// provider alive while it is set is the host's part.
class SKEIN_CONTROLLER_API SkeinHelperConsumer {
public:
    SkeinHelperConsumer() = default;
    SkeinHelperConsumer(const SkeinHelperConsumer&) = delete;
    SkeinHelperConsumer& operator=(const SkeinHelperConsumer&) = delete;
    virtual ~SkeinHelperConsumer() = default;

    virtual void SetSkeinHelperProvider(ISkeinHelperProvider* provider);

protected:
    std::atomic<ISkeinHelperProvider*> m_provider{nullptr};  // not owned; the host keeps it alive while set
};
