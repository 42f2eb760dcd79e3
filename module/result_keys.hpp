#pragma once

// The result keys, declared once (module/result_keys.cpp): how each is packed
// into the flat form and how it reads in `analyze`'s dictionary. Both entry
// points go through here:
//
//   analyze_arrays:  pack_result (lock released) -> arrays_from_flat
//   analyze:         pack_result (lock released) -> arrays_from_flat -> dict_from_arrays
//
// and `tkz.arrays.result_dict` is dict_from_arrays (`_tkz_cpp.result_dict`),
// so `result_dict(analyze_arrays(f)) == analyze(f)` by construction.

#include <pybind11/pybind11.h>

#include <memory>

#include "core/cancel.hpp"
#include "core/dispose.hpp"
#include "core/records.hpp"
#include "module/result_form.hpp"

namespace tkz_cpp {

// The flat form of every key; consumes the result, reads the frame's guests.
// Touches no Python object. With threads > 1 the keys are packed side by side
// on up to that many threads (the same entries in the same order). The parts
// of the result that were copied out are moved to `leftovers`, to be freed later.
FlatResult pack_result(AnalysisResult&& result, const Frame& frame, int threads, Leftovers& leftovers);

// `analyze`'s dictionary from an array-form dictionary. The lock must be
// held; honours `cancel` (may be null) and, on the main thread, Ctrl-C.
pybind11::dict dict_from_arrays(const pybind11::dict& arrays, const std::shared_ptr<CancelSource>& cancel);

}  // namespace tkz_cpp
