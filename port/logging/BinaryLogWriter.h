// Binary log files (".binlog"): one record per event, back to back, no file header: the marker
// A3 58 49 D3, the 80-byte EVENT_HEADER, the u16 payload length and the payload as delivered.
#pragma once

#include "port/logging/LogWriter.h"

namespace tavrin {

class BinaryLogWriter : public LogWriter {
public:
    BinaryLogWriter(std::wstring stemPath, const LogProcessorConfig* config);
    void write(etw::EtwEventRecord& record) override;

    // The bytes of one record.
    static void appendRecord(std::string& out, const EVENT_RECORD& record);

protected:
    // Writes one record and checks the size, without reporting a failed deletion.
    void writeRecord(const EVENT_RECORD& record);
};

} // namespace tavrin
