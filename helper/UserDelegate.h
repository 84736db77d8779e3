#pragma once

#include <string>

#include "SkeinHelperExport.h"

namespace Skein {

// How the helper calls back into its host. Held by std::shared_ptr; both operations are called on
// the helper's worker thread, never on the thread that handed the delegate over.
class SKEIN_HELPER_API UserDelegate {
public:
    virtual ~UserDelegate() = default;
    // The tool has uploaded a log package for userId; logUrl is where it went.
    virtual void InformUserLogUploadCompleted(const std::wstring& userId, const std::wstring& logUrl) = 0;
    // The tool asks the host client to quit.
    virtual void KillApp() = 0;
};

}  // namespace Skein
