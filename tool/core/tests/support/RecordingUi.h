#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IToolUi.h"

// The dialogs' side as the tool core sees it, for tests: records every call as one line of text
// ("progress 30 10", "post 8003 0 0", "ask", "closeAll", ...) and answers the consent question with a
// preset result. As the real progress dialog does, its forced close posts the cancel request; with a
// filter set, that request is handed to it at once (the UI thread's part, played by the caller).
class RecordingUi : public IToolUi {
public:
    void SetIdle(bool idle) override;
    bool IsIdle() const override { return m_idle; }
    void SetProgress(int percent, int stepMs) override;
    void CloseProgress() override;
    void CloseAll() override;
    void SelectLanguage(int32_t languageId) override;
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    int64_t AskAgreement() override;
    void Quit(int exitCode) override;

    void SetAnswer(int64_t answer) { m_answer = answer; }
    // Receives the cancel request of a forced close of the progress dialog. Set before use.
    void SetCancelFilter(std::function<void(uint32_t message)> filter) { m_cancelFilter = std::move(filter); }
    // Runs while the question is open (before the preset answer is given). Set before use.
    void SetOnAsk(std::function<void()> onAsk) { m_onAsk = std::move(onAsk); }
    std::vector<std::string> Events() const;
    // True when `event` occurs among the events, waiting up to `timeout` for it.
    bool WaitFor(const std::string& event, std::chrono::milliseconds timeout) const;
    bool Has(const std::string& event) const;
    int Count(const std::string& event) const;
    void Clear();

private:
    void Add(std::string event);

    std::atomic<bool> m_idle{true};
    std::atomic<int64_t> m_answer{6};
    std::function<void()> m_onAsk;
    std::function<void(uint32_t message)> m_cancelFilter;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};
