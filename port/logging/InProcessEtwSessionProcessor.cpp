#include "port/logging/InProcessEtwSessionProcessor.h"

#include <vector>

#include "port/documents/FormatConstants.h"

namespace tavrin {

namespace {

thread_local bool delivering = false;

struct DeliveryMark {
    DeliveryMark() { delivering = true; }
    ~DeliveryMark() { delivering = false; }
};

} // namespace

InProcessEtwSessionProcessor::InProcessEtwSessionProcessor(PVOID userContext, Callback callback,
                                                           FlushCallback flush)
    : callback_(std::move(callback)), flush_(std::move(flush)) {
    EVENT_HEADER& h = template_.EventHeader;
    h.Size = format::kRecordHeaderSize;
    h.HeaderType = 0;
    h.Flags = format::kRecordHeaderFlags;
    h.EventProperty = 0;
    h.ProcessId = GetCurrentProcessId();
    h.ProviderId = format::kLogProviderGuid;
    template_.BufferContext.ProcessorNumber = 0;
    template_.BufferContext.Alignment = format::kRecordAlignment;
    template_.BufferContext.LoggerId = format::kRecordLoggerId;
    template_.ExtendedDataCount = 0;
    template_.ExtendedData = nullptr;
    template_.UserContext = userContext;
}

void InProcessEtwSessionProcessor::enableProvider(const etw::SessionHandle& handle) {
    std::lock_guard<std::mutex> g(lock_);
    subscriptions_.push_back(handle);
    subscriptionCount_.store(subscriptions_.size());
}

int InProcessEtwSessionProcessor::process() { return 0; }

void InProcessEtwSessionProcessor::stop() {
    std::lock_guard<std::mutex> g(lock_);
    subscriptions_.clear();
    stopping_.store(true);
    subscriptionCount_.store(0);
    // Deliveries that read the count from now on find no subscription and never count themselves
    // in flight; wait for the ones that did.
    for (size_t n = inFlight_.load(); n != 0; n = inFlight_.load()) inFlight_.wait(n);
    stopping_.store(false);
}

void InProcessEtwSessionProcessor::flush() {
    if (delivering || !flush_) return;
    DeliveryMark mark;
    flush_();
}

void InProcessEtwSessionProcessor::deliver(const etw::EtwEvent& event) {
    if (delivering) return;
    if (subscriptionCount_.load() == 0) return;
    inFlight_.fetch_add(1);
    struct Done {
        InProcessEtwSessionProcessor* self;
        ~Done() {
            if (self->inFlight_.fetch_sub(1) == 1 && self->stopping_.load()) self->inFlight_.notify_all();
        }
    } done{this};
    // Read again once counted: a stop in between has emptied the list and may be waiting.
    const size_t subscriptions = subscriptionCount_.load();
    if (subscriptions == 0) return;
    DeliveryMark mark;

    const size_t total = event.totalSize();
    if (total > format::kMaxLogPayload) return;
    // Payloads of the usual size stay on the stack. (No thread-local buffer: a thread's own objects
    // are destroyed before the process-wide ones at exit, whose destructors may still log.)
    uint8_t inlineBuffer[1024];
    std::vector<uint8_t> heapBuffer;
    uint8_t* buffer = inlineBuffer;
    if (total > sizeof inlineBuffer) {
        heapBuffer.resize(total);
        buffer = heapBuffer.data();
    }
    if (total) event.copyPayload(buffer);

    EVENT_RECORD record = template_;
    // Asked once per thread: a system call per event would cost more than the rest of the delivery.
    thread_local const DWORD threadId = GetCurrentThreadId();
    record.EventHeader.ThreadId = threadId;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    record.EventHeader.TimeStamp.QuadPart =
        static_cast<LONGLONG>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    record.EventHeader.EventDescriptor = event.descriptor;
    record.UserData = total ? buffer : nullptr;
    record.UserDataLength = static_cast<USHORT>(total);

    for (size_t i = 0; i < subscriptions; ++i) {
        etw::EtwEventRecord delivered{&record, event.descriptor};
        callback_(delivered);
    }
}

} // namespace tavrin
