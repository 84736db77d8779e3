#pragma once

#include <cstdint>

// The thread messages through which the tool's workers drive its UI thread (the two message filters,
// the tool manager's and the UI manager's, act on them). Values are WM_APP based. This is their one
// definition.
inline constexpr uint32_t WM_TOOL_QUIT = 0x8001;
inline constexpr uint32_t WM_TOOL_CANCEL_UPLOAD = 0x8002;
inline constexpr uint32_t WM_TOOL_SHOW_PROGRESS = 0x8003;
inline constexpr uint32_t WM_TOOL_SHOW_LOADING = 0x8004;
inline constexpr uint32_t WM_TOOL_SHOW_FAIL = 0x8005;
inline constexpr uint32_t WM_TOOL_SHOW_COMPLETE = 0x8006;
inline constexpr uint32_t WM_TOOL_ASK_AGREEMENT = 0x8008;

// The messages that open a dialog (the consent question included). None of them may open one once the
// tool is finishing.
constexpr bool IsToolDialogMessage(uint32_t message) {
    return message == WM_TOOL_SHOW_PROGRESS || message == WM_TOOL_SHOW_LOADING ||
           message == WM_TOOL_SHOW_FAIL || message == WM_TOOL_SHOW_COMPLETE ||
           message == WM_TOOL_ASK_AGREEMENT;
}

// Results of the consent question.
inline constexpr int64_t kAgreementYes = 6;
inline constexpr int64_t kAgreementNo = 7;
