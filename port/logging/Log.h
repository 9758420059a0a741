// The process-wide logging front end.
//
// A log call formats nothing: it packs level, source file, line, the (scrambled) format text and
// the raw bytes of each argument into one event and hands it to the Log's provider. The decoder
// (LogMessage) expands the text later. Formats use Microsoft's conversions: %s is a wide string,
// %S a narrow one, %d %i %u %x %p %f %%.
//
//   LOG_WARN(L"Failed to open %s (%d)", path, error);
//   LOG_AT(tavrin::LogLevel::Error, "PersistentJson", L"...", args...);
//
// Argument packing (each argument by its real size, little-endian):
//   const char*, char arrays, std::string, std::string_view       the 8-bit bytes (no terminator)
//   const wchar_t*, wchar_t arrays, std::wstring, std::wstring_view  UTF-16LE (2 bytes per unit)
//   integers, enums, bool, float, double                          sizeof(T) bytes
//   any other pointer, nullptr                                    8 bytes
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "port/logging/EtwEvent.h"
#include "windows.h"

namespace tavrin {

enum class LogLevel : uint8_t { Fatal = 1, Error = 2, Warn = 3, Info = 4, Trace = 5 };

// XORs the UTF-16LE bytes of a message with the record key (byte i with key byte i mod 10).
// Applying it twice gives the original bytes back.
void scrambleLogText(void* data, size_t size);

namespace logdetail {

// One argument as it goes into the record: its bytes, and storage for the ones that had to be
// converted (wide text) or widened (pointers).
struct ArgSlot {
    enum Kind : uint8_t { Scalar, Narrow, Utf16 };
    const void* data = nullptr;
    size_t size = 0;
    Kind kind = Scalar;
    uint64_t scalar = 0;
    std::string owned;
    // Converted text that fits here stays out of the heap: wide text of up to 32 UTF-16 units.
    char small[64];
};

void packNarrow(ArgSlot& slot, const char* text, size_t maxLength);
void packWide(ArgSlot& slot, std::wstring_view text);
void packWideZ(ArgSlot& slot, const wchar_t* text, size_t maxLength);

template <typename>
inline constexpr bool kUnsupported = false;

template <typename T>
void packArgument(ArgSlot& slot, const T& value) {
    using D = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        slot.data = value.data();
        slot.size = value.size();
        slot.kind = ArgSlot::Narrow;
    } else if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view>) {
        packWide(slot, value);
    } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
        packNarrow(slot, value, std::extent_v<D>);
    } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, wchar_t>) {
        packWideZ(slot, value, std::extent_v<D>);
    } else if constexpr (std::is_pointer_v<D> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
        packNarrow(slot, value, SIZE_MAX);
    } else if constexpr (std::is_pointer_v<D> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, wchar_t>) {
        packWideZ(slot, value, SIZE_MAX);
    } else if constexpr (std::is_enum_v<D>) {
        auto raw = static_cast<std::underlying_type_t<D>>(value);
        std::memcpy(&slot.scalar, &raw, sizeof raw);
        slot.data = &slot.scalar;
        slot.size = sizeof raw;
    } else if constexpr (std::is_integral_v<D> || std::is_floating_point_v<D>) {
        std::memcpy(&slot.scalar, &value, sizeof(D));
        slot.data = &slot.scalar;
        slot.size = sizeof(D);
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        slot.scalar = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
        slot.data = &slot.scalar;
        slot.size = 8;
    } else {
        static_assert(kUnsupported<D>, "this argument type cannot be logged; pass text, a number or a pointer");
    }
}

// The base name of a source path without folders and extension, as a literal.
struct SourceName {
    char text[120]{};
};

consteval SourceName sourceBaseName(const char* path) {
    size_t length = 0;
    while (path[length]) ++length;
    size_t begin = 0;
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '/' || path[i] == '\\') begin = i + 1;
    size_t end = length;
    for (size_t i = length; i > begin; --i)
        if (path[i - 1] == '.') {
            end = i - 1;
            break;
        }
    SourceName name{};
    for (size_t i = begin, o = 0; i < end && o + 1 < sizeof name.text; ++i, ++o) name.text[o] = path[i];
    return name;
}

} // namespace logdetail

class Log {
public:
    // The Log owns its provider; without one every event is dropped.
    explicit Log(std::unique_ptr<etw::IEtwProvider> provider = nullptr);
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // One log call into this Log. A level outside 1..5 throws std::out_of_range. Whatever the
    // provider does, the caller learns nothing of it. A payload over 65535 bytes has its longest
    // string arguments cut (never inside a UTF-16 surrogate pair or a UTF-8 sequence) until it fits.
    template <typename... Args>
    void log(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
             const Args&... args) {
        std::array<logdetail::ArgSlot, sizeof...(Args)> slots;
        size_t i = 0;
        (logdetail::packArgument(slots[i++], args), ...);
        (void)i;
        writeEvent(level, file, line, message, slots.data(), slots.size());
    }

    // The exception record: WARN "Exception thrown; type = %S, what = %S, file = %S, line = %d"
    // with the throw site's file and line.
    void logException(std::string_view typeName, std::string_view what, std::string_view file, unsigned line);

    // The five descriptors, entry n - 1 for level n (Id 1, Level n, Keyword 5).
    static const EVENT_DESCRIPTOR* getEventDescriptors();
    // Asks the logger session "TavrinLogger" to flush (the answer is ignored).
    static void flushLoggerSession();
    // Has the installed Log's provider hand every record delivered so far to its files (the crash
    // handler's last step, so that nothing logged before a crash dies with the process). Does
    // nothing without a Log, and inside a log call.
    static void flush();

    // --- The process-wide Log -----------------------------------------------------------------
    // The slot and its reader/writer lock are never destroyed, so threads may log during exit.

    static bool isInitialized() noexcept;
    // The installed Log; std::logic_error when there is none. Valid only while nobody replaces it.
    static Log& instance();
    // Installs next (may be null) and returns the Log it replaces, after every log call still
    // running in the old one has returned. Must not be called from inside a log call.
    static std::unique_ptr<Log> install(std::unique_ptr<Log> next);

    // A log call into the installed Log, if any. A call raised on a thread that is already inside
    // a log call (a provider or writer that logs) is dropped.
    template <typename... Args>
    static void write(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
                      const Args&... args) {
        if (!isInitialized()) return;
        std::array<logdetail::ArgSlot, sizeof...(Args)> slots;
        size_t i = 0;
        (logdetail::packArgument(slots[i++], args), ...);
        (void)i;
        dispatch(level, file, line, message, slots.data(), slots.size());
    }
    // The exception record into the installed Log, if any.
    static void writeException(std::string_view typeName, std::string_view what, std::string_view file,
                               unsigned line);

private:
    void writeEvent(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
                    logdetail::ArgSlot* args, size_t argCount);
    static void dispatch(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
                         logdetail::ArgSlot* args, size_t argCount);

    std::unique_ptr<etw::IEtwProvider> provider_;
};

} // namespace tavrin

// The calling source file's base name ("PersistentJson" for .../port/PersistentJson.cpp).
#define TAVRIN_SOURCE_FILE                                                                                   \
    ([]() -> std::string_view {                                                                              \
        static constexpr ::tavrin::logdetail::SourceName tavrinSourceName_ =                                 \
            ::tavrin::logdetail::sourceBaseName(__FILE__);                                                   \
        return tavrinSourceName_.text;                                                                       \
    }())

// Arguments are evaluated only when a Log is installed.
#define LOG_AT(level, file, format, ...)                                                                     \
    do {                                                                                                     \
        if (::tavrin::Log::isInitialized())                                                                  \
            ::tavrin::Log::write((level), (file), __LINE__, (format) __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)

#define LOG_FATAL(format, ...) LOG_AT(::tavrin::LogLevel::Fatal, TAVRIN_SOURCE_FILE, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(format, ...) LOG_AT(::tavrin::LogLevel::Error, TAVRIN_SOURCE_FILE, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(format, ...) LOG_AT(::tavrin::LogLevel::Warn, TAVRIN_SOURCE_FILE, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(format, ...) LOG_AT(::tavrin::LogLevel::Info, TAVRIN_SOURCE_FILE, format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(format, ...) LOG_AT(::tavrin::LogLevel::Trace, TAVRIN_SOURCE_FILE, format __VA_OPT__(, ) __VA_ARGS__)
