#include "core/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace tkz_cpp {
namespace {

using Clock = std::chrono::steady_clock;

// A thread with nothing to do looks again for this long (yielding the core)
// before it sleeps: the stages of one call follow each other closely, and a
// thread still looking takes the next hand-off without the wake-up of a
// sleeping thread, which on a loaded or virtual machine costs tens of
// microseconds, more than a small stage's work.
constexpr std::chrono::microseconds kLookBeforeSleeping{200};

// One call's work for helpers; it lives on the calling thread's stack. A
// helper gives up every use of it when it counts itself out of `running`:
// once the caller sees running at 0 it may return and the job is gone, so a
// helper that must wake a sleeping caller does so through the pool.
struct Job {
    const std::function<void(int)>* body = nullptr;
    CancelFlag* stop = nullptr;
    int wanted = 0;                // helpers the call can use
    int joined = 0;                // worker numbers given out (guarded by the pool's open list once listed)
    bool listed = false;           // on the open list (read and written by the calling thread only)
    std::atomic<int> running{0};   // helpers given the job that have not yet returned from the body
    std::mutex mutex;              // guards failure while bodies run
    std::exception_ptr failure;    // first exception of a body
};

// One helper thread's mailbox. A caller claims an idle helper (idle true ->
// false), writes the job and worker number and raises `posted`; the helper
// looks at its own mailbox only, so hand-offs do not queue on one lock.
struct Helper {
    std::atomic<bool> idle{false};    // free to be claimed (false until started)
    std::atomic<bool> posted{false};  // job and worker are set for the helper
    Job* job = nullptr;
    int worker = 0;
    std::mutex mutex;  // held by the helper from its last look at posted until it waits
    std::condition_variable wake;
    // Set before the helper's last look at posted, which a poster raises
    // before it reads this: one of the two sees the other's store.
    std::atomic<bool> sleeping{false};
};

// Waits, looking before sleeping, until ready() holds; sleep(lock-and-wait)
// is called once the looking time is over.
template <typename Ready, typename Sleep>
void look_then_sleep(Ready ready, Sleep sleep) {
    const auto until = Clock::now() + kLookBeforeSleeping;
    while (!ready()) {
        if (Clock::now() >= until) {
            sleep();
            return;
        }
        std::this_thread::yield();
    }
}

// The helpers, started as needed up to one fewer than the cores. A call
// gives its job to the idle helpers directly; when it gets fewer than it can
// use, the job stays open and a helper that finishes other work joins it.
// Never destroyed: helpers may still be waiting while the process exits.
class Pool {
public:
    explicit Pool(int helpers)
        : capacity_(std::max(0, helpers)), helpers_(new Helper[static_cast<std::size_t>(capacity_)]) {}

    // Gives `job` to up to job->wanted idle helpers, starting helpers as
    // needed (none may come when no thread can be started); if it got fewer,
    // the job is listed for helpers that become free later.
    void offer(Job* job) {
        const int started = started_.load(std::memory_order_acquire);
        for (int i = 0; i < started && job->joined < job->wanted; ++i) {
            Helper& h = helpers_[static_cast<std::size_t>(i)];
            bool expected = true;
            if (!h.idle.load(std::memory_order_relaxed) ||
                !h.idle.compare_exchange_strong(expected, false, std::memory_order_acq_rel))
                continue;
            post(h, job, ++job->joined);
        }
        if (job->joined < job->wanted) start_helpers(job);
        if (job->joined < job->wanted) {
            const std::lock_guard<std::mutex> lock(open_mutex_);
            open_.push_back(job);
            job->listed = true;
            open_count_.store(open_.size(), std::memory_order_release);
        }
    }

    // The call is done with its own part: no helper joins any more; waits
    // for those inside the body and returns their first exception.
    std::exception_ptr close(Job* job) {
        if (job->listed) {
            const std::lock_guard<std::mutex> lock(open_mutex_);
            open_.erase(std::remove(open_.begin(), open_.end(), job), open_.end());
            open_count_.store(open_.size(), std::memory_order_release);
        }
        Job& j = *job;
        const auto done = [&] { return j.running.load(std::memory_order_seq_cst) == 0; };
        look_then_sleep(done, [&] {
            callers_sleeping_.fetch_add(1, std::memory_order_seq_cst);
            {
                std::unique_lock<std::mutex> lock(finished_mutex_);
                finished_.wait(lock, done);
            }
            callers_sleeping_.fetch_sub(1, std::memory_order_relaxed);
        });
        // Every helper wrote failure before it counted itself out.
        return j.failure;
    }

    // Keeps the first exception of the job's bodies and asks the others to stop.
    static void fail(Job& job, std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> lock(job.mutex);
            if (!job.failure) job.failure = std::move(failure);
        }
        job.stop->cancel();
    }

private:
    static void post(Helper& h, Job* job, int worker) {
        job->running.fetch_add(1, std::memory_order_relaxed);
        h.job = job;
        h.worker = worker;
        h.posted.store(true, std::memory_order_seq_cst);
        if (h.sleeping.load(std::memory_order_seq_cst)) {
            // The helper holds its mutex until it waits: taking it here makes
            // the notification come after the wait began.
            { const std::lock_guard<std::mutex> lock(h.mutex); }
            h.wake.notify_one();
        }
    }

    void start_helpers(Job* job) {
        const std::lock_guard<std::mutex> lock(start_mutex_);
        int started = started_.load(std::memory_order_relaxed);
        while (started < capacity_ && job->joined < job->wanted) {
            Helper& h = helpers_[static_cast<std::size_t>(started)];
            try {
                std::thread(&Pool::serve, this, &h).detach();
            } catch (const std::system_error&) {
                break;  // no more threads: the call runs with those it has
            }
            post(h, job, ++job->joined);
            started_.store(++started, std::memory_order_release);
        }
    }

    // A worker number of a listed job that still wants helpers, or nothing.
    Job* join_open(int& worker) {
        if (open_count_.load(std::memory_order_acquire) == 0) return nullptr;
        const std::lock_guard<std::mutex> lock(open_mutex_);
        for (std::size_t k = 0; k < open_.size(); ++k) {
            Job* job = open_[k];
            worker = ++job->joined;
            job->running.fetch_add(1, std::memory_order_relaxed);
            if (job->joined >= job->wanted) {
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
                open_count_.store(open_.size(), std::memory_order_release);
            }
            return job;
        }
        return nullptr;
    }

    // Runs the body, then counts the helper out: the last use of the job.
    // The last one out wakes the callers that sleep (any of them may be the
    // job's; each looks at its own job again).
    void run(Job& job, int worker) {
        try {
            (*job.body)(worker);
        } catch (...) {
            fail(job, std::current_exception());
        }
        if (job.running.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            callers_sleeping_.load(std::memory_order_seq_cst) > 0) {
            { const std::lock_guard<std::mutex> lock(finished_mutex_); }
            finished_.notify_all();
        }
    }

    void serve(Helper* helper) {
        Helper& h = *helper;
        for (;;) {
            look_then_sleep([&] { return h.posted.load(std::memory_order_acquire); },
                            [&] {
                                std::unique_lock<std::mutex> lock(h.mutex);
                                h.sleeping.store(true, std::memory_order_seq_cst);
                                h.wake.wait(lock, [&] { return h.posted.load(std::memory_order_seq_cst); });
                                h.sleeping.store(false, std::memory_order_relaxed);
                            });
            Job* job = h.job;
            int worker = h.worker;
            h.job = nullptr;
            h.posted.store(false, std::memory_order_relaxed);
            while (job != nullptr) {
                run(*job, worker);
                job = join_open(worker);
            }
            h.idle.store(true, std::memory_order_release);
        }
    }

    const int capacity_;
    const std::unique_ptr<Helper[]> helpers_;
    std::atomic<int> started_{0};  // helpers_[0, started_) have threads
    std::mutex start_mutex_;
    std::mutex open_mutex_;
    std::vector<Job*> open_;  // jobs that still want helpers
    std::atomic<std::size_t> open_count_{0};  // open_.size(), read without the lock
    // Callers asleep until their job's helpers are out; the last helper out
    // of a job wakes them when there are any (one of the two sees the other).
    std::atomic<int> callers_sleeping_{0};
    std::mutex finished_mutex_;
    std::condition_variable finished_;
};

std::atomic<Pool*> g_pool{nullptr};

#if defined(__linux__)
// A child of fork() has none of the helpers: it starts a pool of its own.
// The parent's pool (and any lock it held) is left behind untouched.
void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }
#endif

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
#if defined(__linux__)
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0; }();
    (void)registered;
#endif
    Pool* fresh = new Pool(available_cores() - 1);
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread won; this one never started a helper
    return *p;
}

}  // namespace

int available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int resolve_thread_count(int n_threads) {
    const int cores = available_cores();
    return n_threads <= 0 ? cores : std::min(n_threads, cores);
}

void run_on_threads(int threads, CancelFlag& stop, const std::function<void(int worker)>& body) {
    if (threads <= 1) {
        try {
            body(0);
        } catch (...) {
            stop.cancel();
            throw;
        }
        return;
    }
    Pool& helpers = pool();
    Job job;
    job.body = &body;
    job.wanted = threads - 1;
    job.stop = &stop;
    helpers.offer(&job);
    try {
        body(0);
    } catch (...) {
        Pool::fail(job, std::current_exception());
    }
    // The first exception of any body, in the order they were thrown: a body
    // that stopped because another failed comes after that failure.
    if (const std::exception_ptr failure = helpers.close(&job)) std::rethrow_exception(failure);
}

std::size_t balanced_grain(std::size_t count, int threads, std::size_t per_thread, std::size_t least,
                           std::size_t most) {
    const std::size_t ranges = per_thread * static_cast<std::size_t>(std::max(threads, 1));
    return std::min(most, std::max(least, (count + ranges - 1) / ranges));
}

void parallel_ranges(std::size_t count, std::size_t grain, int threads, const CancelFlag& cancel,
                     const std::function<void(std::size_t, std::size_t, int)>& task) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t ranges = (count + grain - 1) / grain;
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), ranges));
    if (threads <= 1) {
        for (std::size_t begin = 0; begin < count; begin += grain) {
            cancel.check();
            task(begin, std::min(count, begin + grain), 0);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    CancelFlag stop;
    run_on_threads(threads, stop, [&](int worker) {
        for (;;) {
            poll_either(cancel, stop);
            const std::size_t r = next.fetch_add(1, std::memory_order_relaxed);
            if (r >= ranges) return;
            const std::size_t begin = r * grain;
            task(begin, std::min(count, begin + grain), worker);
        }
    });
}

void parallel_ranges_beside(const std::vector<std::function<void()>>& sides, std::size_t count, std::size_t grain,
                            int threads, const CancelFlag& cancel,
                            const std::function<void(std::size_t, std::size_t, int)>& task) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t ranges = (count + grain - 1) / grain;
    // Tasks 0 .. sides - 1 are the sides, task sides + r the range r.
    parallel_ranges(sides.size() + ranges, 1, threads, cancel, [&](std::size_t t, std::size_t, int worker) {
        if (t < sides.size()) {
            sides[t]();
            return;
        }
        const std::size_t begin = (t - sides.size()) * grain;
        task(begin, std::min(count, begin + grain), worker);
    });
}

}  // namespace tkz_cpp
