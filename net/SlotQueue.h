#pragma once

// A first-in first-out queue of at most `capacity` items in slots made once, for a queue whose consumer is
// the audio thread: popping swaps the item with the consumer's previous one, so the consumer neither
// allocates nor frees (the slot keeps the old item until the producer's next push into it frees it).
// Not synchronised: the owner guards it with its mutex.

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class SlotQueue
{
public:
    explicit SlotQueue (size_t capacity) : slots (capacity > 0 ? capacity : 1) {}

    size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    size_t capacity() const noexcept { return slots.size(); }

    // Appends; when full, the oldest item is moved into `dropped` first (to be freed by the caller outside
    // its lock). True when an item was dropped.
    bool push (T&& item, T& dropped)
    {
        bool full = count == slots.size();
        if (full)
            pop (dropped);
        slots[(head + count) % slots.size()] = std::move (item);
        ++count;
        return full;
    }

    bool pop (T& out)
    {
        if (count == 0)
            return false;
        using std::swap;
        swap (out, slots[head]);
        head = (head + 1) % slots.size();
        --count;
        return true;
    }

private:
    std::vector<T> slots;
    size_t head = 0;
    size_t count = 0;
};
