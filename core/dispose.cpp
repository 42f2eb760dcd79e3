#include "core/dispose.hpp"

#include <thread>

namespace tkz_cpp {

void release_detached(std::function<void()> release) noexcept {
    // The task moves into the thread, which then holds the only copy.
    try {
        std::thread(std::move(release)).detach();
    } catch (...) {
        release = nullptr;
    }
}

void Leftovers::take_all(Leftovers& other) noexcept {
    try {
        items_.reserve(items_.size() + other.items_.size());
    } catch (...) {
        return;  // `other` keeps its values and frees them itself
    }
    for (auto& item : other.items_) items_.push_back(std::move(item));
    other.items_.clear();
}

}  // namespace tkz_cpp
