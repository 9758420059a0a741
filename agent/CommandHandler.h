// The agent's handler of management-server commands: builds the typed command with the command
// factory and runs the operation registered for its type, one command at a time. Machine shutdown,
// software update, full log upload and uninstall do real work; every other kind is answered with a
// failure, "Not implemented" or "Not supported".
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Communicator/CommandsFactory.h"
#include "Communicator/CommunicatorCommandHandler.h"
#include "config/RSAPublicKey.h"
#include "windows.h"

namespace tavrin {

class AgentParamsHolder;
class Communicator;

class CommandHandler : public CommunicatorCommandHandler {
public:
    using Operation = std::function<CommandResult(const Command::Base&, pplx::cancellation_token)>;

    // The communicator and the configuration must outlive the handler; installers are checked with
    // the key.
    CommandHandler(Communicator* communicator, AgentParamsHolder& configuration, crypto::RSAPublicKey installerKey);
    ~CommandHandler();

    CommandResult handle(const web::json::value& command, pplx::cancellation_token token) override;

    // Waits for the uploads and the software update this handler started (they end with the
    // communicator's token).
    void waitForTasks();

    CommandResult command_notImplemented(const Command::Base& command, pplx::cancellation_token token);
    CommandResult command_notSupported(const Command::Base& command, pplx::cancellation_token token);
    CommandResult command_shutdown(const Command::Base& command, pplx::cancellation_token token);
    CommandResult command_softwareUpdate(const Command::Base& command, pplx::cancellation_token token);
    CommandResult command_fetchLogs_fullReport(const Command::Base& command, pplx::cancellation_token token);
    CommandResult command_uninstall(const Command::Base& command, pplx::cancellation_token token);

    // Whether the file (read from its start) ends with the trailer of a signed installer whose
    // signature verifies with the key; `payloadSize` is then the size of the signed bytes before it.
    static bool verifyInstaller(const crypto::RSAPublicKey& key, HANDLE file, uint64_t& payloadSize);

private:
    // Downloads, verifies and starts the installer; throws what fails (pplx::task_canceled when the
    // token was cancelled).
    void runSoftwareUpdate(const std::wstring& url, pplx::cancellation_token token);
    void keepTask(pplx::task<void> task);

    template <typename T>
    void add(CommandResult (CommandHandler::*operation)(const Command::Base&, pplx::cancellation_token));

    Communicator* communicator_;
    AgentParamsHolder& configuration_;
    crypto::RSAPublicKey installerKey_;
    std::unordered_map<std::type_index, Operation> handlers_;
    std::mutex tasksMutex_;
    std::vector<pplx::task<void>> tasks_;
    // One software update and one log upload at a time (guarded by tasksMutex_).
    bool updating_ = false;
    bool uploadingLogs_ = false;
};

} // namespace tavrin
