/*
 * Every IToolUi call becomes a text line through Add, which appends under the mutex and wakes
 * WaitFor. The callbacks m_onAsk and m_cancelFilter are read without that lock.
 */
#include "support/RecordingUi.h"

#include <algorithm>
#include <cstdio>

#include "ToolMessage.h"

void RecordingUi::SetIdle(bool idle) {
    // The atomic flag is set before the line is recorded, so a waiter that sees "idle 1" also
    // reads IsIdle as true.
    m_idle = idle;
    Add(idle ? "idle 1" : "idle 0");
}

void RecordingUi::SetProgress(int percent, int stepMs) {
    Add("progress " + std::to_string(percent) + " " + std::to_string(stepMs));
}

void RecordingUi::CloseProgress() {
    Add("closeProgress");
    // The dialog closed before 100 %: its cancel callback asks for a cancel.
    Post(WM_TOOL_CANCEL_UPLOAD, 0, 0);
    if (m_cancelFilter) {
        m_cancelFilter(WM_TOOL_CANCEL_UPLOAD);
    }
}

void RecordingUi::CloseAll() { Add("closeAll"); }

void RecordingUi::SelectLanguage(int32_t languageId) { Add("language " + std::to_string(languageId)); }

bool RecordingUi::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The text is built with snprintf into a fixed buffer, which truncates an over-long line
    // instead of overrunning.
    char text[64];
    std::snprintf(text, sizeof text, "post %x %lu %ld", message, static_cast<unsigned long>(wParam),
                  static_cast<long>(lParam));
    Add(text);
    return true;
}

int64_t RecordingUi::AskAgreement() {
    Add("ask");
    // The callback runs after "ask" is recorded, and m_answer is read after it, so the callback
    // can change the answer through SetAnswer.
    if (m_onAsk) {
        m_onAsk();
    }
    return m_answer;
}

void RecordingUi::Quit(int exitCode) { Add("quit " + std::to_string(exitCode)); }

std::vector<std::string> RecordingUi::Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool RecordingUi::WaitFor(const std::string& event, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before any wait, so an event recorded earlier returns true at once.
    // After Clear, the wait starts fresh.
    return m_changed.wait_for(
        lock, timeout, [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
}

bool RecordingUi::Has(const std::string& event) const { return Count(event) > 0; }

int RecordingUi::Count(const std::string& event) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count(m_events.begin(), m_events.end(), event));
}

void RecordingUi::Clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

void RecordingUi::Add(std::string event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
}
