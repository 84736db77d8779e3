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
// preset result.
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
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
};
