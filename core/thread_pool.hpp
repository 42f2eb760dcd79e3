#pragma once

// Threads of one analysis call.
//
// The process has one pool of helper threads, one fewer than the cores it may
// run on, started on first use and shared by every call. A call that asks for
// n threads runs its work on its own thread and on up to n - 1 helpers that
// are free at that moment. The calling thread always works too, so a call
// never waits for a busy pool: when other calls hold every helper it simply
// runs alone. However many Python threads analyse at once, at most the
// calling threads plus the pool's helpers run.
//
// Worker threads run C++ only: the work they get never touches a Python object.
#include <cstddef>
#include <functional>
#include <vector>

#include "core/cancel.hpp"

namespace tkz_cpp {

// The cores this process may run on (its CPU affinity), at least 1.
int available_cores();

// The threads a call uses for the option n_threads: 0 means every core, and
// no call uses more threads than there are cores (the pool has no more).
int resolve_thread_count(int n_threads);

// Runs `body(worker)` on the calling thread (worker 0) and on up to
// `threads - 1` free helpers (workers 1, 2, ...; some may never start). When
// a body throws, `stop` is cancelled so that the others can stop at their
// next poll; after every started body has returned, the first exception is
// rethrown on the calling thread.
void run_on_threads(int threads, CancelFlag& stop, const std::function<void(int worker)>& body);

// Items per range when `count` items are cut into about `per_thread` ranges
// for each of `threads` threads (rounded up), kept within [least, most]: a few
// ranges per thread let threads that finish early take more. Ranges never
// change a result, only how the work spreads.
std::size_t balanced_grain(std::size_t count, int threads, std::size_t per_thread, std::size_t least,
                           std::size_t most);

// Calls task(begin, end, worker) for consecutive ranges of [0, count) of
// `grain` items (the last one shorter), every range exactly once, on up to
// `threads` threads, the calling thread included; `worker` < threads tells a
// task whose working storage to use. Polls `cancel` between ranges; the first
// exception of any task is rethrown after all have stopped. With one thread
// the ranges run in order on the calling thread.
void parallel_ranges(std::size_t count, std::size_t grain, int threads, const CancelFlag& cancel,
                     const std::function<void(std::size_t begin, std::size_t end, int worker)>& task);

// parallel_ranges with more tasks, `sides`, that the first threads to ask run
// while the others take the ranges: for work the ranges neither read nor
// write, such as value-initialising a result that a later step fills. With
// one thread the sides run first, in order, then the ranges in order.
void parallel_ranges_beside(const std::vector<std::function<void()>>& sides, std::size_t count, std::size_t grain,
                            int threads, const CancelFlag& cancel,
                            const std::function<void(std::size_t begin, std::size_t end, int worker)>& task);

}  // namespace tkz_cpp
