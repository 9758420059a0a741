/*
 * Forwards events and flush requests to the in-process session processor; with a null processor
 * both do nothing.
 */
#include "port/logging/InProcessEtwProvider.h"

#include "port/logging/InProcessEtwSessionProcessor.h"

namespace tavrin {

void InProcessEtwProvider::write(const etw::EtwEvent& event) {
    if (processor_) processor_->deliver(event);
}

void InProcessEtwProvider::flush() {
    if (processor_) processor_->flush();
}

} // namespace tavrin
