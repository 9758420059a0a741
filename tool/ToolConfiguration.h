// The tool's agent configuration: one holder per process, built on first use (it loads and saves
// "config.json", and starts no watcher), so that commands which do not touch the configuration
// leave the file alone. And what the tool does when a document of the configuration folder cannot
// be read or written: the command fails with exit code 1 and the reason on standard error.
#pragma once

#include <stdexcept>
#include <string>

#include "config/AgentParamsHolder.h"
#include "port/documents/PersistentJson.h"

namespace tavrin::plovic {

// A document of the configuration folder could not be read or written; what() is the text for
// standard error. main ends the command with exit code 1.
class ConfigurationFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process's holder; built on the first call. Throws ConfigurationFileError when its document
// could not be read or written (then on every call).
AgentParamsHolder& agentParamsHolder();
// Destroys the holder, if one was built, after its listener tasks have ended. main calls it before
// returning.
void releaseAgentParamsHolder();

// After a document was built (loaded and saved): a file that could not be read, or a save that
// failed, throws ConfigurationFileError; a malformed file that was moved aside is reported on
// standard error with the values read from it before the reading stopped (or that it was replaced
// with default values, when none were), and the command goes on with the values in memory.
void checkLoadedDocument(const PersistentJson& document);
// After a change was saved: a save that failed throws ConfigurationFileError.
void checkSavedDocument(const PersistentJson& document);

} // namespace tavrin::plovic
