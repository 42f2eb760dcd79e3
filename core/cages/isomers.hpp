#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace tkz_cpp {

// Label of the arrangement of a cage's hexagonal faces; empty without hexagons.
std::string isomer_label(const std::vector<Ring>& rings, const std::vector<int>& ring_indices);

}  // namespace tkz_cpp
