// Configuration commands: configure (and its twin config), load_config, agent_id,
// ever_connected_to_management.
#pragma once

#include <string>

#include "tool/BaseCommandsHandler.h"

namespace tavrin::plovic {

// configure / config: prints both documents, or prints, sets or clears one parameter named by a
// dotted path ("server." for the user configuration, "agent." or nothing for the agent's).
class AgentParamsConfig : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
    // Prints (empty value), clears (the clear marker) or sets one parameter; 0 or 1.
    int setParameter(const std::string& parameter, const std::string& value);

    const std::string clearMarker = "$$CLEAR_VARIABLE$$";
};

// load_config -i <file>: every string member of the file's JSON object as one configure call.
class AgentParamsLoadConfig : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// agent_id: the agent identifier (made and saved when there is none yet).
class PrintAgentID : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// ever_connected_to_management: 0 when the agent has registered with a management server, else 1.
class EverConnectedToManagement : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// Whether the text is usable as a server or proxy address (an http or https URI naming a host).
bool isValidServerUrl(const std::wstring& text);

// Where the agent records its first successful registration: REG_DWORD "EverConnectedToManagement"
// (1: connected) under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kAgentParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinAgent\\Parameters";
inline constexpr const wchar_t* kEverConnectedValue = L"EverConnectedToManagement";

} // namespace tavrin::plovic
