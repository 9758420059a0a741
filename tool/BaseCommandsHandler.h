// The tool's command object: parses its own arguments and answers the process exit code.
#pragma once

namespace tavrin::plovic {

class BaseCommandsHandler {
public:
    virtual ~BaseCommandsHandler() = default;
    // argv starts at the command word, which plays the program name for the argument parser.
    virtual int run(int argc, char** argv) = 0;
};

// The parser settings every command uses: message "Plovic", delimiter ' ', version "1.0".
inline constexpr const char* kParserMessage = "Plovic";
inline constexpr char kParserDelimiter = ' ';
inline constexpr const char* kParserVersion = "1.0";

} // namespace tavrin::plovic
