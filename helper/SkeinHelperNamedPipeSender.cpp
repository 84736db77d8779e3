/*
 * Ties the helper's sender id to the tool's pipe name; it adds nothing else.
 */
#include "SkeinHelperNamedPipeSender.h"

namespace Skein {

SkeinHelperNamedPipeSender::SkeinHelperNamedPipeSender(CSingleton<SkeinHelperNamedPipeSender>::Token)
    : CCommAgentRequest(kSenderId, L"\\\\.\\Pipe\\Skein") {}

}  // namespace Skein
