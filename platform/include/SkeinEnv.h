#pragma once

#include <mutex>
#include <string>

#include "Environment.h"
#include "SkeinExport.h"

namespace SkeinEnv {

// The server addresses of the environment given to Init.
//
// Base addresses by server type (api = command and feedback server, storage = log storage):
//   Production   api "https://skein.kestrel.net"        storage "https://skein-storage.kestrel.net"
//   Staging      api "https://skein-stg.kestrel.net"    storage "https://skein-storage-stg.kestrel.net"
//   Beta         api "https://skein-beta.kestrel.net"   storage "https://skein-storage-beta.kestrel.net"
//   Development  api "https://skein-dev.kestrel.net"    storage "https://skein-storage-dev.kestrel.net"
//   Local        api "http://127.0.0.1:8080"            storage "http://127.0.0.1:8080"
//   NotSet       none: every address is empty
// SkeinConfiguration's "serverBaseUrl" replaces the api base (and the storage base too unless
// "storageBaseUrl" is set, which replaces the storage base) for every server type; trailing '/'
// are dropped. The settings are read on every call, so they apply as soon as they are set.
//
// Addresses:
//   GetCommandUrl()    api + "/skein/v1/command"   GET, query "?ticketId=<ticket id>"; 200 with a
//                                                   command envelope (CommandBase.h) when one is
//                                                   pending, any other status when none is
//   GetFeedbackUrl()   api + "/skein/v1/feedback"  POST, JSON report, 200 when accepted
//   GetStorageServer() storage                     the tool POSTs a log zip (raw body,
//                                                   application/octet-stream) to storage + "/" +
//                                                   "k/Corvane/r/<brand>-<loc>_<date>/<product>_<time>_
//                                                   <ticket id>?resourceName=<date><time>.zip"; 200
//                                                   when stored; the log's address is that URL
//
// Thread rules: any thread; the environment is kept behind a lock.
class SKEIN_API ServerHost {
public:
    std::string GetCommandUrl() const;
    std::string GetStorageServer() const;
    std::string GetFeedbackUrl() const;

    void SetEnvironment(const Environment& environment);
    Environment GetEnvironment() const;

private:
    mutable std::mutex m_mutex;
    Environment m_environment;
};

// The process-wide server addresses; filled by Init.
SKEIN_API extern ServerHost g_serverHost;

// Makes `environment` the one g_serverHost answers for. Always true.
SKEIN_API bool Init(const Environment& environment);

}  // namespace SkeinEnv
