/*
 * Judges each redirect target, and decides whether the cookie and the identity headers may follow
 * it.
 */
#include "RedirectRule.h"

namespace net {

RedirectRule::Verdict RedirectRule::Judge(const UrlOrigin& from, const std::optional<UrlOrigin>& to) {
    if (!to) return Verdict::kNotWeb;
    // Only https to http is refused, so http to https is followed.
    if (from.IsHttps() && !to->IsHttps()) return Verdict::kDowngrade;
    return Verdict::kFollow;
}

bool RedirectRule::KeepsIdentity(const UrlOrigin& home, const UrlOrigin& to) { return to == home; }

}  // namespace net
