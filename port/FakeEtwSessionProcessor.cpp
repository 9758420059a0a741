#include "FakeEtwSessionProcessor.h"

#include <vector>

#include "FormatConstants.h"

namespace tavrin {

namespace {

thread_local bool delivering = false;

struct DeliveryMark {
    DeliveryMark() { delivering = true; }
    ~DeliveryMark() { delivering = false; }
};

} // namespace

FakeEtwSessionProcessor::FakeEtwSessionProcessor(PVOID userContext, Callback callback)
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

void FakeEtwSessionProcessor::enableProvider(const etw::SessionHandle& handle) {
    std::lock_guard<std::mutex> g(lock_);
    subscriptions_.push_back(handle);
}

int FakeEtwSessionProcessor::process() { return 0; }

void FakeEtwSessionProcessor::stop() {
    std::unique_lock<std::mutex> g(lock_);
    subscriptions_.clear();
    // Deliveries that start from now on find no subscription and never count themselves.
    idle_.wait(g, [this] { return inFlight_ == 0; });
}

void FakeEtwSessionProcessor::deliver(const etw::EtwEvent& event) {
    if (delivering) return;
    size_t subscriptions;
    {
        std::lock_guard<std::mutex> g(lock_);
        subscriptions = subscriptions_.size();
        if (subscriptions == 0) return;
        ++inFlight_;
    }
    DeliveryMark mark;
    struct Done {
        FakeEtwSessionProcessor* self;
        ~Done() {
            std::lock_guard<std::mutex> g(self->lock_);
            if (--self->inFlight_ == 0) self->idle_.notify_all();
        }
    } done{this};

    const size_t total = event.totalSize();
    if (total > format::kMaxLogPayload) return;
    // The delivering thread's own buffer: deliveries never nest on one thread.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(total);
    if (total) event.copyPayload(buffer.data());

    EVENT_RECORD record = template_;
    record.EventHeader.ThreadId = GetCurrentThreadId();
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
