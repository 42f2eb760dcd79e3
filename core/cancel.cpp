#include "core/cancel.hpp"

#include <algorithm>

namespace tkz_cpp {

void throw_cancelled() { throw AnalysisCancelled(); }

const CancelFlag& CancelFlag::never() {
    // Never destroyed: a thread still polling it while the process exits
    // must not read a destroyed object.
    static const CancelFlag* const flag = new CancelFlag();
    return *flag;
}

void CancelSource::cancel() {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    for (CancelFlag* flag : linked_) flag->cancel();
}

void CancelSource::link(CancelFlag& flag) {
    const std::lock_guard<std::mutex> lock(mutex_);
    linked_.push_back(&flag);
    if (cancelled_.load(std::memory_order_relaxed)) flag.cancel();
}

void CancelSource::unlink(CancelFlag& flag) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(linked_.begin(), linked_.end(), &flag);
    if (it != linked_.end()) {
        *it = linked_.back();
        linked_.pop_back();
    }
}

}  // namespace tkz_cpp
