#pragma once

#include "testing/XvfbDisplay.h"

namespace testsupport {

// The collection tool's dialogs as a person sees them on the display: their sizes and where their
// buttons are, as the tool lays them out.
struct DialogShape {
    int width;
    int height;
};
constexpr DialogShape kConsent{420, 300};
constexpr DialogShape kProgress{300, 250};
constexpr DialogShape kResult{320, 210};  // completion and failure
constexpr int kConsentYesX = 113, kConsentNoX = 305, kConsentButtonY = 250;
constexpr int kResultButtonX = 160, kResultButtonY = 165;

inline bool Is(const XvfbDisplay::Window& window, DialogShape shape) {
    return window.width == shape.width && window.height == shape.height;
}

}  // namespace testsupport
