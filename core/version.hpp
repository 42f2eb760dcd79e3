/*
 * Holds the version string that flat_result_to_dict reports as core_version.
 */
#pragma once

namespace tkz_cpp {

inline constexpr const char* kCoreVersion = "0.3.12";

}  // namespace tkz_cpp
