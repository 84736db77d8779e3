/*
 * Builds the identity header lists from the host's Environment record. The API list is the upload
 * list with two more headers after it.
 */
#include "IdentityHeaders.h"

#include "Environment.h"

namespace net {

std::vector<IdentityHeaders::Header> IdentityHeaders::ForUpload(const Environment& environment) {
    // The values are copied unchecked; a value with a line break is refused only when the list
    // reaches HeaderList.
    return {{"User-Agent", environment.userAgent},
            {"x-ocn", environment.apiVersion},
            {"Device-Language", environment.deviceLanguage}};
}

std::vector<IdentityHeaders::Header> IdentityHeaders::ForApi(const Environment& environment) {
    // Starting from ForUpload keeps the first three headers the same as the upload's, in the same
    // order.
    std::vector<Header> headers = ForUpload(environment);
    headers.push_back({"Accept-Language", environment.acceptLanguage});
    headers.push_back({"X-TRANSLATE-LANG", environment.smartTranslate});
    return headers;
}

}  // namespace net
