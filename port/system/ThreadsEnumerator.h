// The threads of one process, from a toolhelp snapshot.
#pragma once

#include <iterator>

#include "windows.h"

namespace tavrin {

class ThreadsEnumerator {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = THREADENTRY32;
        using difference_type = std::ptrdiff_t;
        using pointer = THREADENTRY32*;
        using reference = THREADENTRY32&;

        Iterator(ThreadsEnumerator* owner, THREADENTRY32* entry) : owner_(owner), entry_(entry) {}
        THREADENTRY32& operator*() const { return *entry_; }
        THREADENTRY32* operator->() const { return entry_; }
        Iterator& operator++() {
            entry_ = owner_->next();
            return *this;
        }
        bool operator==(const Iterator& other) const { return entry_ == other.entry_; }
        bool operator!=(const Iterator& other) const { return entry_ != other.entry_; }

    private:
        ThreadsEnumerator* owner_;
        THREADENTRY32* entry_;
    };

    // Takes a thread snapshot; throws win32::Win32Error (after its exception record) when it fails.
    explicit ThreadsEnumerator(DWORD processId);
    ~ThreadsEnumerator();
    ThreadsEnumerator(const ThreadsEnumerator&) = delete;
    ThreadsEnumerator& operator=(const ThreadsEnumerator&) = delete;

    // The first thread of the process (Thread32First; its failure throws).
    Iterator begin();
    Iterator end() { return Iterator(this, nullptr); }
    // The next thread of the process, null at the end; other failures throw.
    THREADENTRY32* next();

private:
    DWORD processId_;
    THREADENTRY32 entry_{};
    HANDLE snapshot_ = INVALID_HANDLE_VALUE;
};

} // namespace tavrin
