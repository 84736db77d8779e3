#pragma once

// Marks what libSkeinUtilities.so exports to the helper, the controller and the tool; everything else
// in the library stays hidden. Users of the library see the mark as a plain declaration, so they keep
// their copies of the interface's inline parts (type information, vtables) to themselves instead of
// exporting them again.
#ifdef SkeinUtilities_EXPORTS
#define SKEIN_API __attribute__((visibility("default")))
#else
#define SKEIN_API
#endif
