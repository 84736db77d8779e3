#pragma once

// Optional hook for authentication failures; nothing in the client calls it.
class IAuthFailHandler {
public:
    virtual ~IAuthFailHandler() = default;
    virtual void OnAuthFail() {}
};
