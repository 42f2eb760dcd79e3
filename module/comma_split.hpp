#pragma once

// Plain C++ (no pybind11), so that the C++ tests can include it.

#include <string>
#include <vector>

namespace tkz_cpp {

// The pieces of `text` between commas, empty pieces dropped, nothing trimmed:
// "512,,51262" gives 512 and 51262; "512, 51262" gives 512 and " 51262".
inline std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

}  // namespace tkz_cpp
