#pragma once

// Marks what libSkeinUtilities.so exports to the helper, the controller and the tool.
#define SKEIN_API __attribute__((visibility("default")))
