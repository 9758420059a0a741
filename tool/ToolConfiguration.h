// The tool's agent configuration: one holder per process, built on first use (it loads and saves
// "config.json", and starts no watcher), so that commands which do not touch the configuration
// leave the file alone. And what the tool does when a document of the configuration folder cannot
// be read or written: the command fails with exit code 1 and the reason on standard error, except
// that a command which only reads goes on after a save that failed (a warning).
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

// What a command does with a configuration document: only reads it (prints a value), or changes
// it. The document is saved again whenever it is loaded; a save that fails ends only a command
// that changes it.
enum class DocumentUse { Query, Change };

// The process's holder; built on the first call. Throws ConfigurationFileError when its document
// could not be read, and, for a change, when the save after its loading failed (for a query, that
// failure is a warning on standard error, once).
AgentParamsHolder& agentParamsHolder(DocumentUse use);
// Destroys the holder, if one was built, after its listener tasks have ended. main calls it before
// returning.
void releaseAgentParamsHolder();

// After a document was built (loaded and saved): a file that could not be read throws
// ConfigurationFileError; a save that failed throws it for a change and is a warning on standard
// error for a query; a malformed file that was moved aside is reported on standard error with the
// values read from it before the reading stopped (or that it was replaced with default values,
// when none were), and the command goes on with the values in memory. Without the registry value
// ConfigsBaseDir, standard error names the folder used in its place (once).
void checkLoadedDocument(const PersistentJson& document, DocumentUse use);
// After a change was saved: a save that failed throws ConfigurationFileError.
void checkSavedDocument(const PersistentJson& document);

} // namespace tavrin::plovic
