#include "module/analyze_arrays.hpp"

#include <exception>
#include <utility>

#include "core/pipeline.hpp"
#include "module/array_result.hpp"
#include "module/compact_input.hpp"
#include "module/convert_input.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

// The analysis and the packing of its result run with the lock released;
// with the lock held only the arrays are made.
FlatResult analyze_and_flatten(const Frame& frame, const AnalysisOptions& options) {
    return flatten_result(analyze_frame(frame, options), frame);
}

py::dict from_frame_dict(const py::dict& frame_dict, const py::dict& options_dict) {
    Frame frame = frame_from_dict(frame_dict);
    const AnalysisOptions options = options_from_dict(options_dict);
    FlatResult flat;
    {
        py::gil_scoped_release release;
        const Frame owned = std::move(frame);  // freed here, without the lock
        flat = analyze_and_flatten(owned, options);
    }
    return flat_result_to_dict(std::move(flat));
}

// The arrays are checked and the options converted with the lock held; the
// arrays' values are read without it. A fault of the frame's values still
// comes before a fault of the options, as in the dictionary conversion: an
// options error is kept until the frame has been read, then raised. One
// release of the lock per call, so a call waits for it only once.
py::dict from_compact_frame(const py::dict& frame_dict, const py::dict& options_dict) {
    const CompactFrameView view = compact_frame_view(frame_dict);
    AnalysisOptions options;
    std::exception_ptr options_error;
    try {
        options = options_from_dict(options_dict);
    } catch (...) {
        options_error = std::current_exception();
    }
    FlatResult flat;
    {
        py::gil_scoped_release release;
        const Frame frame = frame_from_compact(view);
        if (!options_error) flat = analyze_and_flatten(frame, options);
    }
    if (options_error) std::rethrow_exception(options_error);
    return flat_result_to_dict(std::move(flat));
}

}  // namespace

py::dict analyze_arrays(const py::dict& frame_dict, const py::dict& options_dict) {
    return is_compact_frame(frame_dict) ? from_compact_frame(frame_dict, options_dict)
                                        : from_frame_dict(frame_dict, options_dict);
}

}  // namespace tkz_cpp
