// Sinks of delivered log records and the numbered files they keep in the logs folder:
// <stem>_<n><extension>, indices only growing, the oldest deleted once "maxFileCount" is exceeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/logging/EtwEvent.h"
#include "win/basetypes.h"

namespace tavrin {

class LogProcessorConfig;

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void write(etw::EtwEventRecord& record) = 0;
    // Hands every record written so far to its file (writers buffer what they write).
    virtual void flush() {}
};

class LogWriter : public ILogWriter {
public:
    // Continues in the file of the highest existing index (0 when there is none), appending.
    LogWriter(std::wstring stemPath, std::wstring extension, const LogProcessorConfig* config);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Closes the current file, opens the next one, deletes the oldest beyond "maxFileCount"; a
    // failed deletion is logged.
    void rotate();
    // The sorted indices of this writer's existing files; names whose index does not parse are skipped.
    std::vector<uint32_t> listFileIndices() const;
    // The index in a file name; throws std::invalid_argument "Given path doesn't match this
    // logger's parameters" or std::out_of_range "stoi argument out of range".
    int parseFileIndex(const std::wstring& path) const;
    std::wstring filePathForIndex(uint32_t n) const;

    uint32_t currentIndex() const { return index_; }
    const std::wstring& currentPath() const { return currentPath_; }
    // Hands buffered bytes to the file.
    void flush() override { flushBuffer(); }

protected:
    virtual void onRotated(const std::wstring& closedPath) {}
    // rotate without the log line of a failed deletion, which stays for takeRotationFailure.
    void rotateQuietly();
    void writeBytes(const void* data, size_t count);
    // Rotates when "rotate" is set and the file has grown past "maxFileSize" MiB.
    void checkSize();
    // Hands the buffer to the file after a FATAL or ERROR record: such a line is often the last
    // before the process ends (a crash), and must not die with the buffer.
    void flushIfSevere(uint8_t level);
    using RotationFailure = std::pair<std::wstring, DWORD>;
    // A deletion that failed during the last rotation, taken out.
    std::optional<RotationFailure> takeRotationFailure();
    // Its ERROR line, raised by the caller once it holds no lock of its own.
    static void logRotationFailure(const std::optional<RotationFailure>& failure);
    void reportRotationFailure() { logRotationFailure(takeRotationFailure()); }
    const LogProcessorConfig* config() const { return config_; }

    // What flush does, for derived writers that already hold their own lock.
    void flushBuffer();

private:
    void open(bool truncate);
    void closeFile();
    std::optional<uint32_t> indexOf(const std::wstring& fileName) const;

    std::wstring stemPath_;
    std::wstring stemName_;
    uint32_t index_ = 0;
    std::wstring extension_;
    std::wstring currentPath_;
    HANDLE file_;
    const LogProcessorConfig* config_;
    uint64_t position_ = 0;
    std::string buffer_;
    std::optional<RotationFailure> deleteFailure_;
};

} // namespace tavrin
