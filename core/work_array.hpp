#pragma once

// Working storage of a parallel stage that its workers write before anything
// reads it. Nothing is initialised up front: a fresh large allocation costs
// mostly page faults, and with no zeroing pass those happen where the workers
// first write, on all threads at once, instead of on one thread beforehand.
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace tkz_cpp {

template <typename T>
class WorkArray {
    static_assert(std::is_trivially_destructible<T>::value, "elements are never destroyed one by one");

public:
    WorkArray() = default;
    explicit WorkArray(std::size_t count) : data_(allocate(count)), size_(count) {}

    std::size_t size() const { return size_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T* begin() { return data_.get(); }
    T* end() { return data_.get() + size_; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    struct Release {
        void operator()(T* p) const { ::operator delete(p, std::align_val_t(alignof(T))); }
    };

    static T* allocate(std::size_t count) {
        if (count == 0) return nullptr;
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t(alignof(T))));
    }

    std::unique_ptr<T, Release> data_;
    std::size_t size_ = 0;
};

// Zero-filled working storage of a trivial type, from calloc: a large block
// comes as fresh pages that the system supplies zeroed on first touch, so
// nothing is written up front and pages that are never used are never faulted.
template <typename T>
class ZeroArray {
    static_assert(std::is_trivial<T>::value, "elements are zero bytes and never destroyed");

public:
    ZeroArray() = default;
    explicit ZeroArray(std::size_t count) : data_(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)))),
                                            size_(count) {
        if (!data_) throw std::bad_alloc();
    }

    std::size_t size() const { return size_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    struct Release {
        void operator()(T* p) const { std::free(p); }
    };

    std::unique_ptr<T, Release> data_;
    std::size_t size_ = 0;
};

}  // namespace tkz_cpp
