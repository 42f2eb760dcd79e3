#pragma once

// Cancellation of one analysis call.
//
// A CancelFlag is what the stages poll. A poll is one relaxed atomic load, so
// polls can sit in every loop that may run long: the cells of the bond graph
// scan, the start nodes (and long walks) of the ring search, the seeds and
// states of the cage search, the waters of F3/F4. A stage that finds its flag
// set throws AnalysisCancelled; the call then ends like any failed call and
// nothing of it survives.
//
// Stages take the flag as their last parameter, `const CancelFlag& cancel =
// CancelFlag::never()`, so a stage called without one cannot be cancelled.
//
// Worker threads of a parallel stage poll the very flag the stage received
// (by reference: the flag outlives the stage call). A worker that throws
// AnalysisCancelled, or anything else, hands the exception to the thread that
// runs the stage (std::exception_ptr), and that thread rethrows the first one
// after every worker has stopped. Because all workers poll the same flag, a
// cancelled call stops on all its threads at their next poll; to stop the
// other workers when one fails for another reason, the stage can cancel a
// CancelFlag of its own that its workers poll as well (`poll_either`).
//
// A CancelSource is a caller-side token that may be shared by many calls and
// cancelled from any thread at any time: cancelling it cancels every flag
// linked to it (CancelLink), including flags linked after it was cancelled.
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace tkz_cpp {

// Thrown by a stage whose call was cancelled.
class AnalysisCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "analysis cancelled"; }
};

// Out of line, so that an inlined poll stays one load and one branch.
[[noreturn]] void throw_cancelled();

class CancelFlag {
public:
    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    // Any thread, any time; idempotent.
    void cancel() noexcept { set_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }
    // The poll: throws AnalysisCancelled once the flag is set.
    void check() const {
        if (cancelled()) throw_cancelled();
    }

    // A flag nobody can set: the default of every stage.
    static const CancelFlag& never();

private:
    std::atomic<bool> set_{false};
};

// Poll two flags at once (the call's and a stage's own).
inline void poll_either(const CancelFlag& a, const CancelFlag& b) {
    if (a.cancelled() || b.cancelled()) throw_cancelled();
}

// A token on the caller's side: cancelling it cancels every linked flag.
class CancelSource {
public:
    CancelSource() = default;
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;

    void cancel();
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    friend class CancelLink;
    void link(CancelFlag& flag);
    void unlink(CancelFlag& flag) noexcept;

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::vector<CancelFlag*> linked_;
};

// Links a flag to a source for the lifetime of the link. A source that is
// already cancelled cancels the flag at once.
class CancelLink {
public:
    CancelLink(CancelSource& source, CancelFlag& flag) : source_(source), flag_(flag) { source_.link(flag_); }
    ~CancelLink() { source_.unlink(flag_); }
    CancelLink(const CancelLink&) = delete;
    CancelLink& operator=(const CancelLink&) = delete;

private:
    CancelSource& source_;
    CancelFlag& flag_;
};

}  // namespace tkz_cpp
