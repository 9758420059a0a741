// Hands every record to two writers, the first and then the second; a failure of one never stops
// the other.
#pragma once

#include <memory>

#include "port/logging/LogWriter.h"

namespace tavrin {

class TeeLogWriter : public ILogWriter {
public:
    // Either one missing: std::invalid_argument "Null pointers given.".
    TeeLogWriter(std::unique_ptr<ILogWriter> first, std::unique_ptr<ILogWriter> second);
    void write(etw::EtwEventRecord& record) override;
    // Flushes both writers.
    void flush() override;

    ILogWriter* first() const { return first_.get(); }
    ILogWriter* second() const { return second_.get(); }

private:
    std::unique_ptr<ILogWriter> first_;
    std::unique_ptr<ILogWriter> second_;
};

} // namespace tavrin
