// Shared by the timing programs: seconds since a steady-clock instant.
// bench/harness.py pastes it into each program's source.
#include <chrono>

[[maybe_unused]] static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
