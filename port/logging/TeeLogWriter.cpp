/*
 * Fans each record and each flush out to two owned writers, always calling both.
 */
#include "port/logging/TeeLogWriter.h"

#include <stdexcept>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"

namespace tavrin {

TeeLogWriter::TeeLogWriter(std::unique_ptr<ILogWriter> first, std::unique_ptr<ILogWriter> second)
    : first_(std::move(first)), second_(std::move(second)) {
    if (!first_ || !second_) THROW_LOGGED(std::invalid_argument, "Null pointers given.");
}

void TeeLogWriter::write(etw::EtwEventRecord& record) {
    // Exceptions from either writer are swallowed, so the caller never sees a failure from this
    // call.
    try {
        first_->write(record);
    } catch (...) {
    }
    try {
        second_->write(record);
    } catch (...) {
    }
}

void TeeLogWriter::flush() {
    try {
        first_->flush();
    } catch (...) {
    }
    try {
        second_->flush();
    } catch (...) {
    }
}

} // namespace tavrin
