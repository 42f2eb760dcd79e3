#pragma once

// Freeing off the critical path.
//
// Leftovers: what a call has finished with (its frame, the records its result
// was packed from), collected to be freed once the result has reached the
// caller (the module's run_unlocked frees them on the helper thread that ran
// the call, after handing the result back). Freeing is mostly small blocks
// (two per ring, three per cage, one per water): milliseconds that then no
// longer delay the result. They are freed on the thread that made most of
// them: freed from another thread, they would contend for the allocator's
// locks with that thread's next call.
//
// dispose_beside: freeing the large results of a call that stops early.
//
// Millions of rings are millions of small heap blocks: freeing them takes
// hundreds of milliseconds, which a cancelled or failed call would spend
// before its exception reaches the caller. dispose_beside takes such a value
// over and frees it on a thread of its own, so that the call ends at once;
// the memory returns moments later. Small values, or a process that cannot
// start a thread, are freed right here.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tkz_cpp {

// Values taken over to be freed later. Destroying it frees what it still
// holds, right there.
class Leftovers {
public:
    // Takes over `value` (moved out: a container is left empty). When the
    // holder cannot be allocated, `value` stays where it is and is freed
    // with its owner, as it would have been.
    template <typename T>
    void take(T& value) noexcept {
        try {
            items_.reserve(items_.size() + 1);
            items_.push_back(std::make_unique<Held<T>>(std::move(value)));
        } catch (...) {
        }
    }
    // Takes over everything `other` holds.
    void take_all(Leftovers& other) noexcept;
    bool empty() const { return items_.empty(); }

private:
    // One value taken over, whatever its type.
    struct HeldBase {
        virtual ~HeldBase() = default;
    };
    template <typename T>
    struct Held final : HeldBase {
        explicit Held(T&& v) : value(std::move(v)) {}
        T value;
    };
    std::vector<std::unique_ptr<HeldBase>> items_;
};

// A container is freed beside from this many elements that own memory of
// their own (each is a free), or from this many bytes of plain elements (the
// pages to return; a few milliseconds).
constexpr std::size_t kDisposeBesideElements = 1 << 14;
constexpr std::size_t kDisposeBesideBytes = 8 << 20;

// Runs `release` on a detached thread of its own. When no thread can be
// started, `release` is dropped instead, which frees what it holds here.
// Never throws.
void release_detached(std::function<void()> release) noexcept;

// How long the freeing thread waits before it starts: until the call that
// stopped has unwound and returned. The blocks it then frees by the million
// collect in the allocator's free lists, which the next large free in the
// same heap merges (tens of milliseconds); a call still unwinding would wait
// for that merge itself.
constexpr int kDisposeDelayMs = 50;

// Takes over `container` (left empty) and frees it beside when it is large.
template <typename Container>
void dispose_beside(Container& container) noexcept {
    using Element = typename Container::value_type;
    const bool large = std::is_trivially_destructible<Element>::value
                           ? container.size() * sizeof(Element) >= kDisposeBesideBytes
                           : container.size() >= kDisposeBesideElements;
    if (!large) {
        Container().swap(container);
        return;
    }
    std::shared_ptr<Container> owned;
    try {
        owned = std::make_shared<Container>();
    } catch (...) {
        Container().swap(container);
        return;
    }
    // Swapping moves the buffer only: no element is touched here. The task
    // holds the only reference, so the elements are freed where it runs.
    owned->swap(container);
    release_detached([owned = std::move(owned)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(kDisposeDelayMs));
        owned.reset();
    });
}

}  // namespace tkz_cpp
