#pragma once

#include <json/value.h>

#include <string>

namespace Skein {

struct ProcessInformation;

// One state of the tool's process. The base answers every operation with "not possible here"; each
// state overrides what it does. States act on the SkeinProcessManager singleton and are called only
// with the manager's lock held.
class SkeinProcessBaseState {
public:
    explicit SkeinProcessBaseState(std::string name = "Base") : m_name(std::move(name)) {}
    SkeinProcessBaseState(const SkeinProcessBaseState&) = delete;
    SkeinProcessBaseState& operator=(const SkeinProcessBaseState&) = delete;
    virtual ~SkeinProcessBaseState() = default;

    virtual bool Start(void* ownerWindow, ProcessInformation& information, const std::wstring& rootDir,
                       const std::wstring& configDir);
    virtual void Stop();
    virtual bool IsRunning();
    virtual bool SendStartupInfo(const Json::Value& record);
    // Called by the manager right after this state became current.
    virtual void Enter();

    const std::string& GetStateName() const { return m_name; }

private:
    std::string m_name;
};

}  // namespace Skein
