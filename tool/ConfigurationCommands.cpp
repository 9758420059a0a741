/*
 * Carries out the configure, load_config, agent_id and ever_connected_to_management commands over
 * the user configuration and the agent parameters. configure parses flagged or positional
 * arguments, decides whether to print, set or clear one value, and passes the name and value to
 * setParameter. setParameter sends names beginning with "server." to the user configuration and
 * all others, with an optional "agent." prefix, to the agent parameters. load_config reads a JSON
 * object from a file and calls setParameter once for each string member. Results go both to the
 * log under "Plovic" and to the console.
 */
#include "tool/ConfigurationCommands.h"

#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <tclap/CmdLine.h>

#include "config/AgentUid.h"
#include "config/UserConfig.h"
#include "port/errors/Win32Error.h"
#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"
#include "tool/DottedPath.h"
#include "tool/ToolConfiguration.h"

// Takes the bare level name, as in PLOVIC_LOG(Error, ...), and logs under the source "Plovic".
#define PLOVIC_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "Plovic", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

// Logs at ERROR and writes to standard error.
void complain(const std::wstring& text) {
    PLOVIC_LOG(Error, L"%s", text);
    writeErr(text);
}

// Serialises the value as JSON text, logs it and writes it to standard output.
void printValue(const web::json::value& value) {
    const std::wstring text = utf8ToUtf16(value.serialize());
    PLOVIC_LOG(Info, L"%s", text);
    writeOut(text);
}

bool hasPrefix(const std::wstring& name, const wchar_t* prefix) {
    const std::wstring p = prefix;
    // The match ignores ASCII case only, so "Server.proxy" has the prefix "server.".
    return name.size() >= p.size() && equalsIgnoreCaseAscii(name.substr(0, p.size()), p);
}

bool isProxyKeyword(const std::wstring& value) {
    // These proxy values are not URLs: setParameter stores them in lower case and skips the URL
    // checks for them.
    for (const wchar_t* keyword : {L"none", L"system", L"auto"})
        if (equalsIgnoreCaseAscii(value, keyword)) return true;
    return false;
}

// The five arguments of configure; each parse attempt makes a fresh parser over them.
struct ConfigureArguments {
    TCLAP::ValueArg<std::string> parameter{"p", "parameter", "Configuration parameter name", true, "", "property"};
    TCLAP::UnlabeledValueArg<std::string> positionalParameter{"param", "Configuration parameter name", true, "",
                                                              "property"};
    TCLAP::ValueArg<std::string> value{"v", "value", "Configuration parameter value", true, "", "value"};
    TCLAP::UnlabeledValueArg<std::string> positionalValue{"val", "Configuration parameter value", true, "", "value"};
    // -c matters only when no value is given; run then turns it into clearMarker.
    TCLAP::SwitchArg clear{"c", "clear", "Clear this variable (reset to default)", false};

    void parse(int argc, char** argv, bool withValue, bool handleExceptions) {
        // Every argument is reset first, so a value or set state left by a failed earlier attempt
        // does not carry into the next one.
        for (TCLAP::Arg* arg : std::vector<TCLAP::Arg*>{&parameter, &positionalParameter, &value, &positionalValue, &clear})
            arg->reset();
        TCLAP::CmdLine cmd(kParserMessage, kParserDelimiter, kParserVersion);
        cmd.add(clear);
        // xorAdd makes -p and the positional name exclusive, and does the same for -v and the
        // positional value. Without withValue no value argument is declared, so a lone name
        // parses.
        cmd.xorAdd(parameter, positionalParameter);
        if (withValue) cmd.xorAdd(value, positionalValue);
        // Exception handling stays off in the first two attempts, so a mismatch throws
        // ArgException and the next attempt runs. Only the last attempt leaves error reporting to
        // the parser.
        cmd.setExceptionHandling(handleExceptions);
        cmd.parse(argc, argv);
    }

    // The three attempts: with the value, without it, and with the value letting the parser report.
    // The parser's help and version switches print their text and end the command: then the exit
    // code is the answer (0), else nothing.
    std::optional<int> buildCommandLine(int argc, char** argv) {
        try {
            try {
                parse(argc, argv, true, false);
            } catch (const TCLAP::ArgException&) {
                try {
                    // For example, "-p name -c" fails the first attempt because a value is
                    // required, and it parses here because no value argument is declared.
                    parse(argc, argv, false, false);
                } catch (const TCLAP::ArgException&) {
                    parse(argc, argv, true, true);
                }
            }
        } catch (const TCLAP::ExitException& e) {
            // Reached when the parser's help or version switch ends the command; the status
            // becomes the command's exit code.
            return e.getExitStatus();
        }
        return std::nullopt;
    }
};

} // namespace

// ---- configure -------------------------------------------------------------------------------------

int AgentParamsConfig::run(int argc, char** argv) {
    // argc counts the command word, so 1 means configure got no arguments.
    if (argc == 1) {
        Structs::UserConfig user;
        // Printing both documents changes neither: a save that failed is only a warning.
        checkLoadedDocument(user, DocumentUse::Query);
        std::wostringstream text;
        user.print(text, L"");
        agentParamsHolder(DocumentUse::Query).read()->print(text, L"");
        PLOVIC_LOG(Info, L"%s", text.str());
        writeOut(text.str());
        return 0;
    }
    // The user configuration is loaded by setParameter, once it is known whether the command
    // prints, sets or clears.
    ConfigureArguments args;
    // A value here means the parser already printed help or version text, and that status is
    // returned as is.
    if (const std::optional<int> ended = args.buildCommandLine(argc, argv)) return *ended;
    std::string parameter, value;
    if (args.parameter.isSet() && args.value.isSet()) {
        parameter = args.parameter.getValue();
        value = args.value.getValue();
    } else if (args.positionalParameter.isSet() && args.positionalValue.isSet()) {
        parameter = args.positionalParameter.getValue();
        value = args.positionalValue.getValue();
    } else if ((args.parameter.isSet() || args.positionalParameter.isSet()) && !args.positionalValue.isSet() &&
               !args.value.isSet()) {
        // With only a name given, the value stays empty, which setParameter reads as print; -c
        // instead supplies clearMarker, which it reads as clear.
        parameter = args.positionalParameter.isSet() ? args.positionalParameter.getValue() : args.parameter.getValue();
        value = args.clear.getValue() ? clearMarker : std::string();
    }
    // Argument combinations that match none of the three branches also leave parameter empty and
    // end here with 1.
    if (parameter.empty()) {
        complain(L"Not enough arguments \n Usage: Plovic.exe configure -p " + utf8ToUtf16(parameter) +
                 L"  - v <new value>");
        return 1;
    }
    return setParameter(parameter, value);
}

int AgentParamsConfig::setParameter(const std::string& parameter, const std::string& value) {
    Structs::UserConfig user;
    const std::wstring fullName = utf8ToUtf16(parameter);
    // An empty value prints; anything else sets or clears. Only the document that changes has to
    // be written; a save of the other that failed is a warning.
    const bool serverParameter = hasPrefix(fullName, L"server.");
    // Query only reads the documents; Change is requested only when a value is to be stored or
    // removed.
    const DocumentUse use = value.empty() ? DocumentUse::Query : DocumentUse::Change;
    // The user configuration is loaded for change only when the name belongs to it, so an agent
    // parameter only ever queries it.
    checkLoadedDocument(user, serverParameter ? use : DocumentUse::Query);
    try {
        if (serverParameter) {
            // Drops the seven characters of "server.", so "server.proxy" becomes "proxy".
            const std::wstring path = fullName.substr(7);
            if (value.empty()) {
                printValue(user.getValue(path));
                return 0;
            }
            if (value == clearMarker) {
                user.removeValue(path);
                return 0;
            }
            const std::wstring wideValue = utf8ToUtf16(value);
            if (equalsIgnoreCaseAscii(path, L"proxy") && isProxyKeyword(wideValue)) {
                // The agent compares the keywords in lower case.
                setValueFromText(user, path, utf16ToUtf8(toLower(wideValue)));
                return 0;
            }
            if (equalsIgnoreCaseAscii(path, L"mgmtServer") || equalsIgnoreCaseAscii(path, L"proxy")) {
                if (!isValidServerUrl(wideValue)) {
                    complain(L"Invalid URL " + wideValue);
                    return 1;
                }
                if (wideValue.back() == L'/') {
                    complain(L"Please drop the '/' from the end of the URL");
                    return 1;
                }
            }
            setValueFromText(user, path, value);
            return 0;
        }
        // Strips "agent." (six characters) when present, so "agent.x" and "x" address the same
        // value.
        const std::wstring path = hasPrefix(fullName, L"agent.") ? fullName.substr(6) : fullName;
        if (value.empty()) {
            printValue(agentParamsHolder(use).read()->getValue(path));
            return 0;
        }
        // write() is requested only for a change, because the print case has already returned.
        auto params = agentParamsHolder(use).write();
        if (value == clearMarker)
            params->removeValue(path);
        else
            setValueFromText(*params, path, value);
        return 0;
    } catch (const web::json::json_exception& e) {
        PLOVIC_LOG(Error, L"Invalid configuration parameter [ %s ] (%S)", fullName, e.what());
        writeErr(L"Invalid configuration parameter [ " + fullName + L" ] (" + utf8ToUtf16(e.what()) + L")");
        return 1;
    }
}

bool isValidServerUrl(const std::wstring& text) {
    try {
        // Building the objects is the whole test: a malformed URI throws while it is parsed, and
        // the client constructor refuses URIs it cannot use. Nothing is sent.
        web::uri uri(utf16ToUtf8(text));
        web::http::client::http_client client(uri, web::http::client::http_client_config());
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- load_config -----------------------------------------------------------------------------------

int AgentParamsLoadConfig::run(int argc, char** argv) {
    TCLAP::CmdLine cmd(kParserMessage, kParserDelimiter, kParserVersion);
    // -i is required, and this parser keeps TCLAP's default of handling its own errors.
    TCLAP::ValueArg<std::string> infile("i", "infile", "JSON to apply", true, "", "JSON to apply", cmd);
    cmd.parse(argc, argv);

    std::string content;
    try {
        // Read and write sharing lets the file be read while another program has it open.
        File file(utf8ToUtf16(infile.getValue()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        const std::vector<uint8_t> bytes = file.readAll();
        content.assign(bytes.begin(), bytes.end());
    } catch (const win32::Win32Error&) {
        complain(L"Cannot open file to be imported.");
        return 1;
    }
    std::error_code error;
    const web::json::value document = web::json::value::parse(content, error);
    // A failed parse is recognised by a null value together with a set error code. A file that
    // holds only null passes this test and is then refused by the object check below.
    if (document.is_null() && error) {
        complain(L"Failed to parse import file.");
        return 1;
    }
    if (!document.is_object()) {
        complain(L"Import file is in the wrong format (expected object).");
        return 1;
    }
    for (const auto& [name, value] : document.as_object()) {
        // Only string members are applied; numbers, booleans, nested objects and null are skipped
        // with a note on standard output.
        if (!value.is_string()) {
            const std::wstring text = L"ignoring key \"" + utf8ToUtf16(name) + L"\", not a string";
            PLOVIC_LOG(Warn, L"%s", text);
            writeOut(text);
            continue;
        }
        PLOVIC_LOG(Trace, L"Setting: %S = %S", name, value.as_string());
        // A fresh handler for each member; setParameter builds its own UserConfig on every call,
        // so no document state passes from one member to the next.
        AgentParamsConfig configure;
        // An empty string value makes setParameter print the current value instead of setting it.
        // A member that fails is reported, but the command still returns 0.
        if (configure.setParameter(name, value.as_string()) != 0) {
            PLOVIC_LOG(Warn, L"failed to set key \"%S\"", name);
            writeOut(L"failed to set key \"" + utf8ToUtf16(name) + L"\"");
        }
    }
    return 0;
}

// ---- agent_id, ever_connected_to_management --------------------------------------------------------

int PrintAgentID::run(int, char**) {
    AgentUid uid;
    // The identifier is made from the machine: one that could not be saved is still the agent's.
    checkLoadedDocument(uid, DocumentUse::Query);
    const std::wstring text = uid.getUid();
    PLOVIC_LOG(Info, L"%s", text);
    writeOut(text);
    return 0;
}

int EverConnectedToManagement::run(int, char**) {
    try {
        RegKey key(HKEY_LOCAL_MACHINE, kAgentParametersKey);
        // KEY_WOW64_64KEY reads the 64-bit view of the key whatever the tool's own bitness.
        key.open(KEY_QUERY_VALUE | KEY_WOW64_64KEY);
        // Returns 0 only when the value exists and is exactly 1. A missing value, any other
        // number, or a key that cannot be opened gives 1.
        if (key.valueExists(kEverConnectedValue) && key.getDwordValue(kEverConnectedValue) == 1) return 0;
    } catch (const win32::Win32Error&) {
        // No record of a registration: never connected.
    }
    return 1;
}

} // namespace tavrin::plovic
