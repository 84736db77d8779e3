#pragma once

#include "CCommAgentRequest.h"
#include "CSingleton.h"

namespace Skein {

// The helper's sender: frames with sender id 1 to the tool's pipe ("\\.\Pipe\Skein"). One instance
// per process; Send may be called from any thread.
class SkeinHelperNamedPipeSender : public CCommAgentRequest {
public:
    static constexpr uint32_t kSenderId = 1;

    explicit SkeinHelperNamedPipeSender(CSingleton<SkeinHelperNamedPipeSender>::Token);
};

}  // namespace Skein
