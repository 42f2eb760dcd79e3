#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/cancel.hpp"
#include "core/dispose.hpp"

namespace tkz_cpp {

// Work that runs without the interpreter lock: it receives the call's
// cancellation flag and must not touch any Python object.
using UnlockedWork = std::function<void(const CancelFlag&)>;

// Runs `work` with the interpreter lock released and returns (or throws) with
// the lock held again. Every entry point that analyses runs through here.
//
// - `token` (may be null) is the caller's CancelToken: cancelling it, from
//   any thread, makes `work` throw AnalysisCancelled at its next poll.
// - On the main thread, `work` runs on a helper thread while the calling
//   thread wakes every 5 ms, takes the lock briefly and runs the Python
//   signal handlers. A handler that raises (KeyboardInterrupt for Ctrl-C)
//   cancels the work; once the work has stopped, that exception is raised.
//   Other threads run `work` themselves: signals reach only the main thread.
// - An exception thrown by `work` is rethrown with the lock held, so the
//   usual translation applies (ValueError, MemoryError, AnalysisCancelled...).
// - Interpreter shutdown: when shutdown begins, running work is cancelled,
//   and a thread that finishes its work after that point never takes the
//   lock again (CPython 3.13 would end such a thread with a forced unwind
//   that aborts the process); it sleeps until the process exits.
void run_unlocked(const UnlockedWork& work, const std::shared_ptr<CancelSource>& token);

// Called by UnlockedWork with what the call has finished with. When the work
// runs on a helper thread (a call from the main thread), the helper frees it
// after it has handed the result back, before it takes other work (a call
// that comes meanwhile takes another helper); elsewhere it is freed right
// here. A fork or interpreter exit first waits for such freeing to end, so
// that no child inherits half-freed values and no value is still being freed
// as the process ends.
void free_after_return(Leftovers&& leftovers) noexcept;

// Cancellation of work done with the interpreter lock held (the conversion of
// a result), which cannot be handed to a helper thread. Called once per item;
// every 2 ms it
// - runs the Python signal handlers when on the main thread (a handler that
//   raises, KeyboardInterrupt for Ctrl-C, ends the work with that exception);
// - throws AnalysisCancelled once the token (may be null) is cancelled, or
//   interpreter shutdown has begun;
// - with a token, every 5 ms, lets go of the lock for a moment, so that a
//   Python thread waiting to cancel the token gets to run.
// Between those checks a call costs one increment and one branch.
class ConversionPoll {
public:
    explicit ConversionPoll(std::shared_ptr<CancelSource> token);
    void operator()() {
        if ((++calls_ & kCallsPerClockRead) == 0) check();
    }

private:
    static constexpr std::uint32_t kCallsPerClockRead = 63;  // a mask: every 64 calls
    void check();
    void cancelled_or_not() const;

    std::shared_ptr<CancelSource> token_;
    bool main_;
    std::uint32_t calls_ = 0;
    std::chrono::steady_clock::time_point next_check_;
    std::chrono::steady_clock::time_point next_yield_;
};

// Frees Python objects later, on the main thread, a slice of about a
// millisecond at a time (a pending call of the interpreter, run between two
// bytecodes): what a cancelled conversion had built, so that its exception
// reaches the caller without first waiting for all of that to be freed.
// Containers held only here are taken apart item by item. The lock must be held.
void release_later(std::vector<pybind11::object>&& objects);

// Defines CancelToken and AnalysisCancelled on the module and registers the
// shutdown hook. Called once from the module body.
void define_cancellation(pybind11::module_& m);

}  // namespace tkz_cpp
