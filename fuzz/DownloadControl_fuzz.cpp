// The control file a restarted upgrader reads to continue a kept download: any bytes, from a crash, a
// full disk or a hand that edited the work folder. What the reader accepts must be what the writer
// writes: a record whose sections fit its package, and which reads back equal after writing it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DownloadControl.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why;
    const auto control =
        DownloadControl::Parse(std::string_view(reinterpret_cast<const char*>(data), size), why);
    if (!control) {
        fuzz::Check(!why.empty(), "a refusal says why");
        return 0;
    }
    const auto& fragments = control->identity.fragments;
    fuzz::Check(
        control->verifiedSections >= 0 && static_cast<size_t>(control->verifiedSections) < fragments.size(),
        "the verified sections leave at least the last one to fetch");
    int64_t total = 0;
    for (const auto& fragment : fragments) {
        fuzz::Check(fragment.size > 0, "every fragment has bytes");
        total += fragment.size;
    }
    fuzz::Check(total == control->identity.totalSize, "the fragments add up to the package");
    const auto again = DownloadControl::Parse(control->Serialize(), why);
    fuzz::Check(
        again && again->identity == control->identity && again->verifiedSections == control->verifiedSections,
        "what is accepted reads back equal once written again");
    return 0;
}
