#pragma once

// Marks what libSkeinController.so exports to the host; everything else in the library stays hidden.
// The host sees the mark as a plain declaration.
#ifdef SkeinController_EXPORTS
#define SKEIN_CONTROLLER_API __attribute__((visibility("default")))
#else
#define SKEIN_CONTROLLER_API
#endif
