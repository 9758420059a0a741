// The skeleton of the commands that switch a feature: an enable switch and a disable switch with
// their aliases; neither asks for the feature's status.
#pragma once

#include <string>

#include "tool/BaseCommandsHandler.h"

namespace tavrin::plovic {

class EnableDisableCommandsHandler : public BaseCommandsHandler {
public:
    EnableDisableCommandsHandler(std::string enableDescription, std::string disableDescription)
        : enableDescription(std::move(enableDescription)), disableDescription(std::move(disableDescription)) {}

    // 1 for "Incorrect input" (both sides given, nothing done) and for a failed enable or disable;
    // 0 otherwise (status, a switch carried out, or a refusal that changed nothing).
    int run(int argc, char** argv) override;

    // Each answers whether the operation failed (a refusal that changes nothing is no failure).
    virtual bool enable() = 0;
    virtual bool disable() = 0;
    virtual void status() = 0;

    std::string enableDescription;
    std::string disableDescription;
};

} // namespace tavrin::plovic
