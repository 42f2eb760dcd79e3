#include "module/analyze_arrays.hpp"

#include <utility>

#include "core/pipeline.hpp"
#include "module/array_result.hpp"
#include "module/compact_input.hpp"
#include "module/convert_input.hpp"

namespace py = pybind11;

namespace tkz_cpp {
namespace {

// The analysis, the packing of its result and the freeing of the frame run
// with the lock released; with the lock held only the arrays are made.
py::dict analyze_frame_to_arrays(Frame&& frame, const AnalysisOptions& options) {
    FlatResult flat;
    {
        py::gil_scoped_release release;
        Frame owned = std::move(frame);
        flat = flatten_result(analyze_frame(owned, options), owned);
    }
    return flat_result_to_dict(std::move(flat));
}

}  // namespace

py::dict analyze_arrays(const py::dict& frame_dict, const py::dict& options_dict) {
    if (!is_compact_frame(frame_dict)) {
        Frame frame = frame_from_dict(frame_dict);
        return analyze_frame_to_arrays(std::move(frame), options_from_dict(options_dict));
    }
    // The arrays are checked with the lock held and read without it; the
    // options come after the frame, as in the dictionary conversion.
    Frame frame;
    {
        const CompactFrameView view = compact_frame_view(frame_dict);
        py::gil_scoped_release release;
        frame = frame_from_compact(view);
    }
    return analyze_frame_to_arrays(std::move(frame), options_from_dict(options_dict));
}

}  // namespace tkz_cpp
