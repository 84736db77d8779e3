/*
 * Checks the host's startup record field by field and returns the first code that fails. Ids,
 * proxy and language fields are not checked.
 */
#include "SkeinInitialConfiguration.h"

namespace Skein {

SkeinInitialConfiguration::ErrorCode SkeinInitialConfiguration::Validate() const {
    if (userNo.empty()) {
        return EmptyUserNo;
    }
    // NotSet is each enum field's default, so a field the host never set fails here.
    if (service == Service::NotSet) {
        return InvalidService;
    }
    if (brand == Brand::NotSet) {
        return InvalidBrand;
    }
    if (serviceAppPath.empty()) {
        return EmptyServiceAppPath;
    }
    if (cookie.empty()) {
        return EmptyCookie;
    }
    if (serverType == Server::NotSet) {
        return InvalidServerType;
    }
    if (logDir.empty()) {
        return EmptyLogDir;
    }
    return Success;
}

}  // namespace Skein
