#pragma once

#include <atomic>
#include <memory>
#include <vector>

// Hands immutable values from writers (message thread, serialised by the caller's lock) to one reader
// (the audio thread) without locks or frees on the reader's side.
//
// The reader marks the value it is using (a hazard pointer) and re-checks that it is still current, so
// a writer that sees the mark unset can free a replaced value: every value ever published stays owned
// by the writer side until retire() finds it neither current nor marked.
template <typename T>
class SnapshotPublisher
{
public:
    SnapshotPublisher() = default;
    SnapshotPublisher (const SnapshotPublisher&) = delete;
    SnapshotPublisher& operator= (const SnapshotPublisher&) = delete;

    // Writer: makes value current and frees what no reader can still see. The caller serialises writers.
    void publish (std::unique_ptr<const T> value)
    {
        current.store (value.get());
        owned.push_back (std::move (value));
        retire();
    }

    // Writer: frees the replaced values the reader is not using.
    void retire()
    {
        const T* keep = current.load();
        const T* reading = inUse.load();
        std::erase_if (owned, [&] (const std::unique_ptr<const T>& v) { return v.get() != keep && v.get() != reading; });
    }

    // Writer side: the current value (only valid until the next publish on the writer's thread).
    const T* peek() const noexcept { return current.load(); }

    // Number of values still owned (the current one plus any the reader may hold).
    size_t ownedCount() const noexcept { return owned.size(); }

    // Reader (one thread only): the current value, valid until release(). Never blocks.
    const T* acquire() noexcept
    {
        const T* p = current.load();
        for (;;)
        {
            inUse.store (p);
            const T* again = current.load();
            if (again == p)
                return p;
            p = again;
        }
    }

    void release() noexcept { inUse.store (nullptr); }

    // Reader: acquire() for one scope.
    class Scoped
    {
    public:
        explicit Scoped (SnapshotPublisher& s) noexcept : owner (s), value (s.acquire()) {}
        ~Scoped() { owner.release(); }
        Scoped (const Scoped&) = delete;
        Scoped& operator= (const Scoped&) = delete;
        const T* get() const noexcept { return value; }
        const T* operator->() const noexcept { return value; }

    private:
        SnapshotPublisher& owner;
        const T* value;
    };

private:
    std::atomic<const T*> current { nullptr };
    std::atomic<const T*> inUse { nullptr };
    std::vector<std::unique_ptr<const T>> owned;
};
