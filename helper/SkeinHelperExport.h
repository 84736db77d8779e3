#pragma once

// Marks what libSkeinHelper.so exports to the controller; everything else in the library stays
// hidden. Users of the library see the mark as a plain declaration, so they keep their copies of the
// interface's inline parts (type information, vtables) to themselves instead of exporting them again.
#ifdef SkeinHelper_EXPORTS
#define SKEIN_HELPER_API __attribute__((visibility("default")))
#else
#define SKEIN_HELPER_API
#endif
