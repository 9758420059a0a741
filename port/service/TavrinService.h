// The base of every service the agent program can host (the service host runs it under the
// service manager or in the console).
#pragma once

#include <string>

namespace tavrin {

class TavrinService {
public:
    explicit TavrinService(std::wstring name) : name_(std::move(name)) {}
    virtual ~TavrinService() = default;

    // 0 is success; any other value is a service-specific error code.
    virtual int start() { return 0; }
    virtual int stop() { return 0; }
    // Called after a successful start, in both run modes.
    virtual void onStarted() {}
    // Whether the service manager may send STOP.
    virtual bool acceptsStop() = 0;

    const std::wstring& name() const { return name_; }

private:
    std::wstring name_;
};

} // namespace tavrin
