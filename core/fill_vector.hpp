#pragma once

// Vectors for large arrays that a parallel step fills.
//
// resize() on such a vector leaves trivial elements unwritten, so the pages
// of a new array are first touched, and faulted in, by the threads that fill
// it, instead of by one thread zeroing the whole array beforehand.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tkz_cpp {

template <typename T, typename Base = std::allocator<T>>
struct DefaultInitAllocator : Base {
    using Base::Base;
    DefaultInitAllocator() = default;

    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<Base>::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

template <typename T>
using FillVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace tkz_cpp
