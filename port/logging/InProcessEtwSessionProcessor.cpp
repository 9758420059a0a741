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

InProcessEtwSessionProcessor::InProcessEtwSessionProcessor(PVOID userContext, Callback callback)
    : callback_(std::move(callback)) {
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
    // The delivering thread's own buffer: deliveries never nest on one thread.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(total);
    if (total) event.copyPayload(buffer.data());

    EVENT_RECORD record = template_;
    // Asked once per thread: a system call per event would cost more than the rest of the delivery.
    thread_local const DWORD threadId = GetCurrentThreadId();
    record.EventHeader.ThreadId = threadId;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    record.EventHeader.TimeStamp.QuadPart =
        static_cast<LONGLONG>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    record.EventHeader.EventDescriptor = event.descriptor;
    record.UserData = total ? buffer.data() : nullptr;
    record.UserDataLength = static_cast<USHORT>(total);

    for (size_t i = 0; i < subscriptions; ++i) {
        etw::EtwEventRecord delivered{&record, event.descriptor};
        callback_(delivered);
    }
}

} // namespace tavrin
