/*
 * Forwards each event straight to the session processor, if one is set.
 */
#include "port/logging/FakeEtwProvider.h"

#include "port/logging/FakeEtwSessionProcessor.h"

namespace tavrin {

void FakeEtwProvider::write(const etw::EtwEvent& event) {
    if (processor_) processor_->deliver(event);
}

} // namespace tavrin
