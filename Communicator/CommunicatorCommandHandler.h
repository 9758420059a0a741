// How the communicator hands a server command to the agent core: the agent's command handler
// implements this interface and is bound to the communicator, which calls it on its keep-alive
// thread and posts the result it returns.
#pragma once

#include <pplx/pplxtasks.h>
#include <cpprest/json.h>

#include "Communicator/CommandResult.h"

namespace tavrin {

class CommunicatorCommandHandler {
public:
    // One command object of a keep-alive reply ({"id", "name", "parameters"}); the token is the
    // communicator's and is cancelled when it stops.
    virtual CommandResult handle(const web::json::value& command, pplx::cancellation_token token) = 0;

protected:
    // The communicator never destroys a handler.
    ~CommunicatorCommandHandler() = default;
};

// What the communicator keeps of a bound handler: the pointer only (the agent owns the handler and
// stops the communicator before the handler goes away).
class CommandHandlerBinding {
public:
    explicit CommandHandlerBinding(CommunicatorCommandHandler* handler) : handler_(handler) {}
    CommunicatorCommandHandler* handler() const { return handler_; }

private:
    CommunicatorCommandHandler* handler_;
};

} // namespace tavrin
