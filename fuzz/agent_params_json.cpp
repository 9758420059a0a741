// The configuration's fromJson: the JSON text of the agent's configuration document as the control
// tool, an installer or a person may leave it, read into AgentParams over its defaults. An input is
// the UTF-8 JSON text.
//
// Checks: text that parses is read without any exception but json_exception (a wrong type stops the
// reading at its key); the configuration read then writes a JSON form that reads back into a fresh
// configuration unchanged; printing it and expanding its folders work on anything read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/AgentParams.h"
#include "port/strings/Strings.h"
#include "support/FuzzCheck.h"
#include "support/FuzzMachine.h"

namespace {

using tavrin::Structs::AgentParams;

AgentParams& params() {
    static AgentParams p; // loads and saves config.json once, in the fuzzing machine's root
    return p;
}
AgentParams& copy() {
    static AgentParams p;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::prepareMachine();
    params();
    copy();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    web::json::value json;
    try {
        json = web::json::value::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const web::json::json_exception&) {
        return 0;
    } catch (const std::range_error&) {
        return 0; // a \u escape of a lone surrogate
    }
    AgentParams& p = params();
    p.setDefaults();
    try {
        p.fromJson(json);
    } catch (const web::json::json_exception&) {
        // A value of the wrong type: the keys before it were read.
    }
    const std::wstring text = p.toJsonText();

    AgentParams& c = copy();
    c.setDefaults();
    c.fromJson(web::json::value::parse(utf16ToUtf8(text)));
    FUZZ_CHECK(c.toJsonText() == text);

    std::wostringstream printed;
    p.print(printed, L"");
    p.installationConfig.getLogsDir();
    p.installationConfig.getCrashDumpsDir();
    p.installationConfig.getUserCrashDumpsDir();
    return 0;
}
