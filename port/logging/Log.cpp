#include "port/logging/Log.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include "port/documents/FormatConstants.h"
#include "port/strings/Utf16.h"
#include "win/synch.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "log records are packed in host byte order");

namespace tavrin {

namespace {

// The process-wide slot. Both are constant-initialised and never destroyed: detached threads may
// log while the process exits. The slim lock prefers writers, so replacing the Log cannot starve
// behind a steady stream of log calls (a thread never takes the read lock twice: nested log
// calls are dropped before they reach it).
SRWLOCK g_slotLock = SRWLOCK_INIT;
std::atomic<Log*> g_slot{nullptr};

// Set while this thread is inside a log call.
thread_local bool t_insideLog = false;

class InsideLog {
public:
    InsideLog() { t_insideLog = true; }
    ~InsideLog() { t_insideLog = false; }
};

class ReadLock {
public:
    ReadLock() { AcquireSRWLockShared(&g_slotLock); }
    ~ReadLock() { ReleaseSRWLockShared(&g_slotLock); }
};

class WriteLock {
public:
    WriteLock() { AcquireSRWLockExclusive(&g_slotLock); }
    ~WriteLock() { ReleaseSRWLockExclusive(&g_slotLock); }
};

// Largest byte count <= want at which UTF-16LE text may be cut: even, and not between the two
// units of a surrogate pair.
size_t utf16Cut(const uint8_t* bytes, size_t want) {
    size_t cut = want & ~size_t(1);
    if (cut >= 2) {
        unsigned last = bytes[cut - 2] | (bytes[cut - 1] << 8);
        if (last >= 0xD800 && last <= 0xDBFF) cut -= 2;
    }
    return cut;
}

// Largest byte count <= want at which 8-bit text may be cut without splitting a UTF-8 sequence.
size_t narrowCut(const uint8_t* bytes, size_t size, size_t want) {
    if (want >= size) return size;
    if ((bytes[want] & 0xC0) != 0x80) return want; // the first byte dropped starts a character
    for (size_t j = want; j > 0 && want - j < 4;) {
        --j;
        if ((bytes[j] & 0xC0) != 0x80) return bytes[j] >= 0xC0 ? j : want;
    }
    return want;
}

size_t cutString(const void* data, size_t size, bool utf16, size_t want) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (want >= size) return size;
    return utf16 ? utf16Cut(b, want) : narrowCut(b, size, want);
}

} // namespace

void scrambleLogText(void* data, size_t size) {
    // The key repeated over 40 bytes, a multiple of both the key and a 64-bit word: whole words are
    // XORed, with no division per byte.
    constexpr size_t kKeySize = sizeof format::kLogScrambleKey;
    constexpr size_t kSpan = 40;
    static_assert(kSpan % kKeySize == 0 && kSpan % 8 == 0);
    static constexpr std::array<uint8_t, kSpan> pattern = [] {
        std::array<uint8_t, kSpan> p{};
        for (size_t i = 0; i < kSpan; ++i) p[i] = format::kLogScrambleKey[i % kKeySize];
        return p;
    }();
    auto* b = static_cast<uint8_t*>(data);
    size_t i = 0;
    for (; i + kSpan <= size; i += kSpan) {
        for (size_t w = 0; w < kSpan; w += 8) {
            uint64_t word;
            uint64_t key;
            std::memcpy(&word, b + i + w, 8);
            std::memcpy(&key, pattern.data() + w, 8);
            word ^= key;
            std::memcpy(b + i + w, &word, 8);
        }
    }
    for (size_t k = 0; i < size; ++i, ++k) b[i] ^= pattern[k];
}

namespace logdetail {

void packNarrow(ArgSlot& slot, const char* text, size_t maxLength) {
    slot.kind = ArgSlot::Narrow;
    slot.data = text;
    slot.size = text ? strnlen(text, maxLength) : 0;
}

void packWide(ArgSlot& slot, std::wstring_view text) {
    slot.kind = ArgSlot::Utf16;
    const size_t size = utf16leSize(text);
    char* out = slot.small;
    if (size > sizeof slot.small) {
        slot.owned.resize(size);
        out = slot.owned.data();
    }
    writeUtf16le(text, out);
    slot.data = out;
    slot.size = size;
}

void packWideZ(ArgSlot& slot, const wchar_t* text, size_t maxLength) {
    if (!text) {
        packWide(slot, std::wstring_view());
        return;
    }
    size_t n = 0;
    while (n < maxLength && text[n]) ++n;
    packWide(slot, std::wstring_view(text, n));
}

} // namespace logdetail

Log::Log(std::unique_ptr<etw::IEtwProvider> provider) : provider_(std::move(provider)) {}

Log::~Log() {
    flushLoggerSession();
    provider_.reset();
}

const EVENT_DESCRIPTOR* Log::getEventDescriptors() {
    static const std::array<EVENT_DESCRIPTOR, 5> table = [] {
        std::array<EVENT_DESCRIPTOR, 5> t{};
        for (UCHAR n = 1; n <= 5; ++n)
            t[n - 1] = EVENT_DESCRIPTOR{format::kLogEventId, 0, 0, n, 0, 0, format::kLogEventKeyword};
        return t;
    }();
    return table.data();
}

void Log::flushLoggerSession() {
    const size_t nameLength = std::wcslen(format::kLoggerSessionName);
    const ULONG bufferSize = static_cast<ULONG>(sizeof(EVENT_TRACE_PROPERTIES) + 4 + 2 * nameLength);
    // Room for the name in this build's wide characters as well, whatever the declared size says.
    std::vector<uint8_t> block(std::max<size_t>(bufferSize, sizeof(EVENT_TRACE_PROPERTIES) +
                                                                (nameLength + 1) * sizeof(wchar_t)),
                               0);
    auto* properties = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block.data());
    properties->Wnode.BufferSize = bufferSize;
    properties->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    properties->Wnode.Guid = format::kLoggerSessionGuid;
    properties->LogFileNameOffset = 0;
    properties->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
    (void)ControlTraceW(0, format::kLoggerSessionName, properties, EVENT_TRACE_CONTROL_FLUSH);
}

void Log::logException(std::string_view typeName, std::string_view what, std::string_view file, unsigned line) {
    log(LogLevel::Warn, file, line, format::kExceptionRecordFormat, typeName, what, file, static_cast<int32_t>(line));
}

void Log::writeEvent(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
                     logdetail::ArgSlot* args, size_t argCount) {
    const unsigned levelValue = static_cast<unsigned>(level);
    if (levelValue < 1 || levelValue > 5) throw std::out_of_range("log level out of range");
    if (!provider_) return;

    // The message as UTF-16LE, scrambled below once its final length is known; short messages
    // stay on the stack.
    char inlineText[512];
    std::string heapText;
    size_t textSize = utf16leSize(message);
    char* text = inlineText;
    if (textSize > sizeof inlineText) {
        heapText.resize(textSize);
        text = heapText.data();
    }
    writeUtf16le(message, text);

    // Cut strings until every length field and the whole payload fit 16 bits: first the string
    // arguments, longest first (all of them down to one common cap), then the message, then the file.
    size_t fileSize = file.size();
    size_t fixed = 6; // file length, line, message length
    size_t stringTotal = 0, longest = 0;
    for (size_t i = 0; i < argCount; ++i) {
        fixed += 2;
        if (args[i].kind == logdetail::ArgSlot::Scalar) {
            fixed += args[i].size;
        } else {
            stringTotal += args[i].size;
            longest = std::max(longest, args[i].size);
        }
    }
    const size_t limit = format::kMaxLogPayload;
    if (fixed + fileSize + textSize + stringTotal > limit) {
        size_t room = limit > fixed + fileSize + textSize ? limit - fixed - fileSize - textSize : 0;
        // Largest cap with sum(min(size, cap)) <= room.
        size_t lo = 0, hi = longest;
        while (lo < hi) {
            size_t mid = lo + (hi - lo + 1) / 2;
            size_t sum = 0;
            for (size_t i = 0; i < argCount; ++i)
                if (args[i].kind != logdetail::ArgSlot::Scalar) sum += std::min(args[i].size, mid);
            if (sum <= room)
                lo = mid;
            else
                hi = mid - 1;
        }
        stringTotal = 0;
        for (size_t i = 0; i < argCount; ++i) {
            if (args[i].kind == logdetail::ArgSlot::Scalar) continue;
            args[i].size = cutString(args[i].data, args[i].size, args[i].kind == logdetail::ArgSlot::Utf16, lo);
            stringTotal += args[i].size;
        }
        if (fixed + fileSize + textSize + stringTotal > limit) {
            size_t left = limit > fixed + fileSize + stringTotal ? limit - fixed - fileSize - stringTotal : 0;
            textSize = cutString(text, textSize, true, left);
        }
        if (fixed + fileSize + textSize + stringTotal > limit) {
            size_t left = limit > fixed + textSize + stringTotal ? limit - fixed - textSize - stringTotal : 0;
            fileSize = cutString(file.data(), fileSize, false, left);
        }
    }
    // Only a call with thousands of scalar arguments could still be too long: drop it rather than
    // send length fields that disagree with the bytes.
    if (fixed + fileSize + textSize + stringTotal > limit) return;
    scrambleLogText(text, textSize);

    constexpr size_t kInline = 16;
    uint16_t inlineLengths[3 + kInline];
    EVENT_DATA_DESCRIPTOR inlineItems[5 + 2 * kInline];
    std::vector<uint16_t> heapLengths;
    std::vector<EVENT_DATA_DESCRIPTOR> heapItems;
    uint16_t* lengths = inlineLengths;
    EVENT_DATA_DESCRIPTOR* items = inlineItems;
    if (argCount > kInline) {
        heapLengths.resize(3 + argCount);
        heapItems.resize(5 + 2 * argCount);
        lengths = heapLengths.data();
        items = heapItems.data();
    }
    size_t n = 0;
    auto add = [&](const void* p, size_t size) {
        items[n].Ptr = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(p));
        items[n].Size = static_cast<ULONG>(size);
        items[n].Reserved = 0;
        ++n;
    };
    lengths[0] = static_cast<uint16_t>(fileSize);
    lengths[1] = static_cast<uint16_t>(line);
    lengths[2] = static_cast<uint16_t>(textSize);
    add(&lengths[0], 2);
    add(file.data(), fileSize);
    add(&lengths[1], 2);
    add(&lengths[2], 2);
    add(text, textSize);
    for (size_t i = 0; i < argCount; ++i) {
        lengths[3 + i] = static_cast<uint16_t>(args[i].size);
        add(&lengths[3 + i], 2);
        add(args[i].data, args[i].size);
    }

    etw::EtwEvent event;
    event.descriptor = getEventDescriptors()[levelValue - 1];
    event.items = items;
    event.itemCount = n;
    try {
        provider_->write(event);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The caller learns nothing of the outcome.
    }
}

bool Log::isInitialized() noexcept { return g_slot.load(std::memory_order_acquire) != nullptr; }

Log& Log::instance() {
    Log* log = g_slot.load(std::memory_order_acquire);
    if (!log) throw std::logic_error("no Log installed");
    return *log;
}

std::unique_ptr<Log> Log::install(std::unique_ptr<Log> next) {
    if (t_insideLog) throw std::logic_error("the Log cannot be replaced from inside a log call");
    WriteLock lock;
    return std::unique_ptr<Log>(g_slot.exchange(next.release(), std::memory_order_acq_rel));
}

void Log::dispatch(LogLevel level, std::string_view file, unsigned line, std::wstring_view message,
                   logdetail::ArgSlot* args, size_t argCount) {
    if (t_insideLog) return;
    InsideLog inside;
    ReadLock lock;
    Log* log = g_slot.load(std::memory_order_acquire);
    if (log) log->writeEvent(level, file, line, message, args, argCount);
}

void Log::flush() {
    if (t_insideLog) return;
    InsideLog inside;
    ReadLock lock;
    Log* log = g_slot.load(std::memory_order_acquire);
    if (!log || !log->provider_) return;
    try {
        log->provider_->flush();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void Log::writeException(std::string_view typeName, std::string_view what, std::string_view file, unsigned line) {
    write(LogLevel::Warn, file, line, format::kExceptionRecordFormat, typeName, what, file,
          static_cast<int32_t>(line));
}

} // namespace tavrin
