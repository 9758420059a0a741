// An event on its way from a log call to a provider, the provider interface, and the record that
// a session delivers to its consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "windows.h"

namespace etw {

// The event under construction: a copy of its descriptor and the ordered data items. The items
// point into memory that the log call holds for its own duration; a provider delivers (or
// copies) before its write returns.
struct EtwEvent {
    EVENT_DESCRIPTOR descriptor{};
    const EVENT_DATA_DESCRIPTOR* items = nullptr;
    size_t itemCount = 0;

    // Sum of the items' sizes.
    size_t totalSize() const;
    // The items' bytes one after another (the record's user data).
    std::vector<uint8_t> payload() const;
    // Copies the items one after another into out, which holds at least totalSize() bytes.
    void copyPayload(uint8_t* out) const;
};

class IEtwProvider {
public:
    virtual ~IEtwProvider() = default;
    // Called concurrently from any thread; must not keep pointers into the event after returning.
    virtual void write(const EtwEvent& event) = 0;
    // Asks the consumer to hand what it has received to its files; a provider whose consumer keeps
    // nothing back does nothing.
    virtual void flush() {}
};

// What a session's consumer receives for one event: the delivered record (header and user data)
// and a copy of the event's descriptor, from which the record's level is read.
struct EtwEventRecord {
    const EVENT_RECORD* record = nullptr;
    EVENT_DESCRIPTOR descriptor{};
};

} // namespace etw
