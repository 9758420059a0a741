#include "port/logging/InProcessEtwProvider.h"

#include "port/logging/InProcessEtwSessionProcessor.h"

namespace tavrin {

void InProcessEtwProvider::write(const etw::EtwEvent& event) {
    if (processor_) processor_->deliver(event);
}

} // namespace tavrin
