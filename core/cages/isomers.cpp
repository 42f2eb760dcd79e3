#include "core/cages/isomers.hpp"

namespace tkz_cpp {

// Placeholder until hexagon labelling lands.
std::string isomer_label(const std::vector<Ring>&, const std::vector<int>&) { return {}; }

}  // namespace tkz_cpp
