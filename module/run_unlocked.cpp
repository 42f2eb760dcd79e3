#include "module/run_unlocked.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace tkz_cpp {
namespace {

constexpr std::chrono::milliseconds kSignalCheckInterval{5};

// Interpreter shutdown. The shutdown hook closes the gate while the
// interpreter is still intact (an atexit callback); a thread that wants the
// lock back passes the gate first. `entering` counts the threads that passed
// it and may still be waiting for the lock: the hook lets them take it before
// shutdown goes on, so that no thread asks for the lock once CPython has
// begun to end the threads that do. Never destroyed: parked threads and
// late-running work may still use it while the process exits.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    int entering = 0;
};

// The process-wide state below is replaced (the old one left alone) in the
// child of a fork: only the forking thread lives on there, and a lock that
// another thread held at the fork would stay locked for ever.
ExitGate* gate_state = new ExitGate();

ExitGate& exit_gate() { return *gate_state; }

// Cancelled by the shutdown hook: every running call is linked to it.
CancelSource* shutdown_state = new CancelSource();

CancelSource& shutdown_source() { return *shutdown_state; }

unsigned long main_thread_ident = 0;

[[noreturn]] void park_until_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Takes the lock back through the gate; never returns once shutdown has begun.
void restore_thread(PyThreadState* state) {
    ExitGate& gate = exit_gate();
    bool closed = false;
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        closed = gate.closed;
        if (!closed) ++gate.entering;
    }
    if (closed) park_until_exit();
    PyEval_RestoreThread(state);
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        --gate.entering;
    }
    gate.changed.notify_all();
}

// Helpers freeing what their call left (free_after_return), counted so that
// a fork and the shutdown hook can wait until none is. Never destroyed.
struct AfterReturn {
    std::mutex mutex;
    std::condition_variable idle;
    int freeing = 0;
};

AfterReturn* after_return_state = new AfterReturn();

// The leftovers of the work running on this thread, when it is a helper's.
thread_local Leftovers* t_after_return = nullptr;

void wait_until_nothing_freed(std::unique_lock<std::mutex>& lock) {
    after_return_state->idle.wait(lock, [] { return after_return_state->freeing == 0; });
}

// Counts a helper's leftovers as being freed. Called before the caller is
// told it may return, so that a fork or an exit that follows waits for them.
bool begin_freeing(const Leftovers& leftovers) noexcept {
    if (leftovers.empty()) return false;
    const std::lock_guard<std::mutex> lock(after_return_state->mutex);
    ++after_return_state->freeing;
    return true;
}

// Frees a helper's leftovers counted by begin_freeing; called once the caller
// has its result.
void finish_freeing(Leftovers& leftovers) noexcept {
    AfterReturn& a = *after_return_state;
    leftovers = Leftovers();
    {
        const std::lock_guard<std::mutex> lock(a.mutex);
        --a.freeing;
    }
    a.idle.notify_all();
}

// Fork: the child must not inherit values that a helper (absent there) was
// freeing, so the fork waits for that, holding the lock across the fork.
void before_fork() {
    std::unique_lock<std::mutex> lock(after_return_state->mutex);
    wait_until_nothing_freed(lock);
    lock.release();
}

void after_fork_in_parent() { after_return_state->mutex.unlock(); }

// The atexit callback, called with the lock held.
void close_exit_gate() {
    ExitGate& gate = exit_gate();
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.closed = true;
    }
    shutdown_source().cancel();
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.entering == 0; });
    }
    {
        // What earlier calls left is freed before the process ends.
        std::unique_lock<std::mutex> lock(after_return_state->mutex);
        wait_until_nothing_freed(lock);
    }
    PyEval_RestoreThread(state);
}

void run_captured(const UnlockedWork& work, const CancelFlag& flag, std::exception_ptr& failure) noexcept {
    try {
        work(flag);
    } catch (...) {
        failure = std::current_exception();
    }
}

// Threads that run the work of main-thread calls, kept for the life of the
// process (detached, never destroyed): a call hands its work to an idle one
// instead of starting a thread of its own, and a nested call (a signal
// handler that analyses) takes another.
class Helper {
public:
    // An idle helper, started if none is; throws std::system_error when no
    // thread can be started.
    static Helper& take() {
        Pool& pool = pool_of();
        {
            const std::lock_guard<std::mutex> lock(pool.mutex);
            if (!pool.idle.empty()) {
                Helper* helper = pool.idle.back();
                pool.idle.pop_back();
                return *helper;
            }
        }
        Helper* helper = new Helper();
        try {
            std::thread([helper] { helper->serve(); }).detach();
        } catch (...) {
            delete helper;
            throw;
        }
        return *helper;
    }

    // Back to the idle helpers; called by the task as its last use of the
    // helper (a new task may arrive while this one finishes: it waits).
    void release() {
        Pool& pool = pool_of();
        const std::lock_guard<std::mutex> lock(pool.mutex);
        pool.idle.push_back(this);
    }

    // Runs `task` on the helper's thread; returns at once.
    void run(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
        }
        ready_.notify_one();
    }

private:
    struct Pool {
        std::mutex mutex;
        std::vector<Helper*> idle;
    };
    static Pool*& pool_state() {
        static Pool* pool = new Pool();
        return pool;
    }
    static Pool& pool_of() { return *pool_state(); }

public:
    // In a forked child: the helpers' threads did not come along.
    static void forget_all() { pool_state() = new Pool(); }

private:

    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return static_cast<bool>(task_); });
                task = std::move(task_);
                task_ = nullptr;
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::function<void()> task_;
};

// Main thread, lock released: the work runs on a helper thread while this
// thread runs the signal handlers every kSignalCheckInterval. Returns the
// exception a handler raised (the Python error indicator is then clear), or
// nothing. Falls back to running the work here when no thread can be started.
PyObject* run_with_signal_checks(const UnlockedWork& work, CancelFlag& flag, std::exception_ptr& failure,
                                 PyThreadState*& state) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    try {
        Helper& helper = Helper::take();
        helper.run([&, self = &helper] {
            Leftovers leftovers;
            t_after_return = &leftovers;
            run_captured(work, flag, failure);
            t_after_return = nullptr;
            const bool freeing = begin_freeing(leftovers);
            {
                // Signalled with the lock held: once this thread lets go of
                // it, it touches nothing of the caller's, which may then return.
                const std::lock_guard<std::mutex> lock(mutex);
                done = true;
                finished.notify_one();
            }
            if (freeing) finish_freeing(leftovers);
            self->release();
        });
    } catch (const std::system_error&) {
        run_captured(work, flag, failure);
        return nullptr;
    }
    PyObject* raised = nullptr;
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, kSignalCheckInterval, [&] { return done; })) {
        if (raised != nullptr) continue;  // cancelled: wait for the work to stop
        lock.unlock();
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() < 0) raised = PyErr_GetRaisedException();
        state = PyEval_SaveThread();
        lock.lock();
        if (raised != nullptr) flag.cancel();
    }
    return raised;
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

// What release_later holds, touched only with the lock held. Never
// destroyed: objects left at exit are the process's to drop.
struct Graveyard {
    std::vector<PyObject*> objects;
    bool scheduled = false;
};

Graveyard* graveyard_state = new Graveyard();

// Objects freed (or list items removed) per pending call: about a millisecond.
constexpr int kReleaseBudget = 4096;

void schedule_release();

// Takes apart or frees the last objects, up to the budget.
int release_slice(void*) {
    Graveyard& g = *graveyard_state;
    g.scheduled = false;
    for (int budget = kReleaseBudget; budget > 0 && !g.objects.empty();) {
        PyObject* last = g.objects.back();
        const bool alone = Py_REFCNT(last) == 1;
        if (alone && PyList_CheckExact(last) && PyList_GET_SIZE(last) > 0) {
            const Py_ssize_t n = PyList_GET_SIZE(last);
            const Py_ssize_t cut = std::min<Py_ssize_t>(n, budget);
            if (PyList_SetSlice(last, n - cut, n, nullptr) < 0) {  // only on a failed allocation: later
                PyErr_Clear();
                break;
            }
            budget -= static_cast<int>(cut);
            continue;
        }
        g.objects.pop_back();
        if (alone && PyDict_CheckExact(last)) {
            // Its values go on the pile first, to be taken apart in turn.
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(last, &pos, &key, &value)) g.objects.push_back(Py_NewRef(value));
        }
        Py_DECREF(last);
        --budget;
    }
    schedule_release();
    return 0;
}

void schedule_release() {
    Graveyard& g = *graveyard_state;
    if (g.scheduled || g.objects.empty()) return;
    if (Py_AddPendingCall(&release_slice, nullptr) == 0) {
        g.scheduled = true;
        return;
    }
    // The interpreter's queue is full: free them now.
    for (PyObject* object : g.objects) Py_DECREF(object);
    g.objects.clear();
}

void after_fork_in_child() {
    // No helper frees anything here (before_fork waited for that).
    after_return_state->mutex.unlock();
    // The forking thread is the child's main thread (CPython makes it so too).
    main_thread_ident = PyThread_get_thread_ident();
    Helper::forget_all();
    const bool closed = gate_state->closed;
    gate_state = new ExitGate();
    gate_state->closed = closed;
    shutdown_state = new CancelSource();
    // The parent's pending call did not come along; the next release_later
    // schedules one again.
    graveyard_state->scheduled = false;
}

}  // namespace

void run_unlocked(const UnlockedWork& work, const std::shared_ptr<CancelSource>& token) {
    CancelFlag flag;
    const CancelLink on_shutdown(shutdown_source(), flag);
    std::optional<CancelLink> on_token;
    if (token) on_token.emplace(*token, flag);

    const bool main = on_main_thread();
    std::exception_ptr failure;
    PyObject* raised = nullptr;
    PyThreadState* state = PyEval_SaveThread();
    if (main)
        raised = run_with_signal_checks(work, flag, failure, state);
    else
        run_captured(work, flag, failure);
    // The main thread never has to pass the gate: shutdown runs on it.
    if (main)
        PyEval_RestoreThread(state);
    else
        restore_thread(state);

    if (raised != nullptr) {
        PyErr_SetRaisedException(raised);
        throw py::error_already_set();
    }
    if (failure) std::rethrow_exception(failure);
}

namespace {
// Signals and the token are read every 2 ms; with a token, the lock is let go
// every 5 ms (the interpreter's own default switch interval). Another thread
// waiting for the lock asks for it after the switch interval and then takes
// it at the next let-go, so a token cancelled from a Python thread stops the
// conversion within about 12 ms. Without a token no other thread can cancel the call, and the
// conversion keeps the lock throughout, as the array form's does: a let-go
// costs two hand-overs of the lock, each waiting for a thread to be scheduled.
constexpr std::chrono::milliseconds kConversionCheckInterval{2};
constexpr std::chrono::milliseconds kConversionYieldInterval{5};
}  // namespace

ConversionPoll::ConversionPoll(std::shared_ptr<CancelSource> token)
    : token_(std::move(token)), main_(on_main_thread()) {
    const auto now = std::chrono::steady_clock::now();
    next_check_ = now;
    next_yield_ = now + kConversionYieldInterval;
    check();
}

void ConversionPoll::cancelled_or_not() const {
    if ((token_ && token_->cancelled()) || shutdown_source().cancelled()) throw AnalysisCancelled();
}

void ConversionPoll::check() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return;
    if (main_ && PyErr_CheckSignals() < 0) throw py::error_already_set();
    cancelled_or_not();
    if (token_ && now >= next_yield_) {
        PyThreadState* state = PyEval_SaveThread();
        if (main_)
            PyEval_RestoreThread(state);
        else
            restore_thread(state);
        cancelled_or_not();
        next_yield_ = std::chrono::steady_clock::now() + kConversionYieldInterval;
    }
    next_check_ = std::chrono::steady_clock::now() + kConversionCheckInterval;
}

void free_after_return(Leftovers&& leftovers) noexcept {
    if (t_after_return != nullptr)
        t_after_return->take_all(leftovers);
    else
        leftovers = Leftovers();
}

void release_later(std::vector<py::object>&& objects) {
    for (py::object& object : objects)
        if (object) graveyard_state->objects.push_back(object.release().ptr());
    objects.clear();
    schedule_release();
}

void define_cancellation(py::module_& m) {
    main_thread_ident = py::module_::import("_thread").attr("_get_main_thread_ident")().cast<unsigned long>();
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

    py::register_exception<AnalysisCancelled>(m, "AnalysisCancelled", PyExc_Exception);
    m.attr("AnalysisCancelled").attr("__doc__") = "Raised by a call whose CancelToken was cancelled.";

    py::class_<CancelSource, std::shared_ptr<CancelSource>>(
        m, "CancelToken",
        "Cancels the analysis calls it is passed to (cancel=token): cancel() may be called from any thread, "
        "before or during the calls, which then raise AnalysisCancelled. One token may serve many calls.")
        .def(py::init<>())
        .def("cancel", &CancelSource::cancel, "Cancel every call using this token, now and later.")
        .def_property_readonly("cancelled", &CancelSource::cancelled, "Whether cancel() has been called.")
        .def("__repr__", [](const CancelSource& token) {
            return std::string("<_tkz_cpp.CancelToken ") + (token.cancelled() ? "cancelled" : "active") + ">";
        });

    py::module_::import("atexit").attr("register")(py::cpp_function(&close_exit_gate));
}

}  // namespace tkz_cpp
