#include "module/analyze_arrays.hpp"

#include <exception>
#include <utility>

#include "core/pipeline.hpp"
#include "core/thread_pool.hpp"
#include "module/compact_input.hpp"
#include "module/convert_input.hpp"
#include "module/result_keys.hpp"
#include "module/run_unlocked.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

using Cancel = std::shared_ptr<CancelSource>;

// The analysis and the packing of its result run with the lock released
// (run_unlocked, as for analyze: interruptible, cancellable, safe at
// interpreter exit); with the lock held only the arrays are made. The frame
// and what the packing copied out are freed once the result has been handed
// back (free_after_return).
FlatResult analyze_and_flatten(Frame& frame, const AnalysisOptions& options, const CancelFlag& flag) {
    Leftovers leftovers;
    FlatResult flat =
        pack_result(analyze_frame(frame, options, flag), frame, resolve_thread_count(options.n_threads), leftovers);
    leftovers.take(frame);
    free_after_return(std::move(leftovers));
    return flat;
}

}  // namespace

FlatResult analyze_frame_dict(const py::dict& frame_dict, const py::dict& options_dict, const Cancel& cancel) {
    Frame frame = frame_from_dict(frame_dict);
    const AnalysisOptions options = options_from_dict(options_dict);
    FlatResult flat;
    run_unlocked(
        [&](const CancelFlag& flag) {
            Frame owned = std::move(frame);  // freed without the lock
            flat = analyze_and_flatten(owned, options, flag);
        },
        cancel);
    return flat;
}

namespace {

// The arrays are checked and the options converted with the lock held; the
// arrays' values are read without it. A fault of the frame's values still
// comes before a fault of the options, as in the dictionary conversion: an
// options error is kept until the frame has been read, then raised. One
// release of the lock per call, so a call waits for it only once.
py::dict from_compact_frame(const py::dict& frame_dict, const py::dict& options_dict, const Cancel& cancel) {
    const CompactFrameView view = compact_frame_view(frame_dict);
    AnalysisOptions options;
    std::exception_ptr options_error;
    try {
        options = options_from_dict(options_dict);
    } catch (...) {
        options_error = std::current_exception();
    }
    FlatResult flat;
    run_unlocked(
        [&](const CancelFlag& flag) {
            Frame frame = frame_from_compact(view);
            if (!options_error) flat = analyze_and_flatten(frame, options, flag);
        },
        cancel);
    if (options_error) std::rethrow_exception(options_error);
    return arrays_from_flat(std::move(flat));
}

}  // namespace

py::dict analyze_arrays(const py::dict& frame_dict, const py::dict& options_dict, const Cancel& cancel) {
    return is_compact_frame(frame_dict) ? from_compact_frame(frame_dict, options_dict, cancel)
                                        : arrays_from_flat(analyze_frame_dict(frame_dict, options_dict, cancel));
}

}  // namespace tkz_cpp
