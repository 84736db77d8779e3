#pragma once

class ISkeinHelperProvider;

// Base of the controller classes that talk to the host's provider. Holds a borrowed pointer, null
// until set. Not synchronised: set the provider before the helper can call back.
class SkeinHelperConsumer {
public:
    SkeinHelperConsumer() = default;
    SkeinHelperConsumer(const SkeinHelperConsumer&) = delete;
    SkeinHelperConsumer& operator=(const SkeinHelperConsumer&) = delete;
    virtual ~SkeinHelperConsumer() = default;

    virtual void SetSkeinHelperProvider(ISkeinHelperProvider* provider);

protected:
    ISkeinHelperProvider* m_provider = nullptr;  // not owned; the host keeps it alive while set
};
