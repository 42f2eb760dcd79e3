#include "core/cages/occupancy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/options.hpp"

namespace tkz_cpp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Guests farther than the cage's extent plus this margin are never inside it.
constexpr double kInsideMargin = 0.25;

// Coordinates beyond these magnitudes are not gridded: wrapping them would lose
// more precision than the query margin absorbs, so such points are examined always.
constexpr double kMaxGridCoordinate = 1e9;
constexpr double kMaxPeriodsOut = 1e6;

bool periodic_axis(const PeriodicBox& box, int k) { return box.enabled && box.periodic[k]; }

double component(const Vec3& p, int k) { return k == 0 ? p.x : (k == 1 ? p.y : p.z); }

bool same_vectors(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) {
    for (int k = 0; k < 3; ++k)
        if (!(a[k].x == b[k].x && a[k].y == b[k].y && a[k].z == b[k].z)) return false;
    return true;
}

bool same_box(const PeriodicBox& a, const PeriodicBox& b) {
    return a.enabled == b.enabled && a.periodic == b.periodic && a.lengths == b.lengths && a.tilted == b.tilted &&
           (!a.tilted || same_vectors(a.cell.reduced, b.cell.reduced));
}

// A tilted cell is gridded in the fractional coordinates of its reduced
// vectors, each periodic with period 1; a guest within `bound` of a point
// (minimum image) is within bound / w_k of it along vector k (w_k the cell's
// perpendicular width). Rectangular boxes use the coordinates themselves.
double grid_coordinate(const PeriodicBox& box, const Vec3& p, int k) {
    return box.enabled && box.tilted ? dot(box.cell.dual[k], p) : component(p, k);
}

double grid_period(const PeriodicBox& box, int k) { return box.tilted ? 1.0 : box.lengths[k]; }

double grid_bound(const PeriodicBox& box, double bound, int k) {
    return box.enabled && box.tilted ? bound / box.cell.widths[k] : bound;
}

bool finite_point(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Whether the grid's arithmetic on this coordinate is accurate to far below the query margin.
bool grid_safe(const PeriodicBox& box, const Vec3& p) {
    for (int k = 0; k < 3; ++k) {
        if (std::abs(component(p, k)) > kMaxGridCoordinate) return false;
        const double v = std::abs(grid_coordinate(box, p, k));
        if (v > kMaxGridCoordinate) return false;
        if (periodic_axis(box, k) && v > kMaxPeriodsOut * (1.0 + grid_period(box, k))) return false;
    }
    return true;
}

// Coordinate reduced into [0, L] for a periodic axis (fmod is exact; L itself
// only through the rounding of a tiny negative remainder plus L).
double wrap(double v, double length) {
    double w = std::fmod(v, length);
    if (w < 0.0) w += length;
    return w;
}

// floor(x) as an int clamped into [lo, hi]; safe for any finite x.
int floor_clamped(double x, int lo, int hi) {
    const double f = std::floor(std::min(std::max(x, static_cast<double>(lo)), static_cast<double>(hi)));
    return static_cast<int>(f);
}

int cell_of(const GuestGrid& grid, const Vec3& p) {
    int index = 0;
    for (int k = 2; k >= 0; --k) {
        double v = grid_coordinate(grid.box, p, k);
        if (periodic_axis(grid.box, k)) v = wrap(v, grid_period(grid.box, k));
        const int n = grid.cells[k];
        index = index * n + floor_clamped((v - grid.origin[k]) / grid.cell_size[k], 0, n - 1);
    }
    return index;  // x fastest
}

// Cells along one axis that can hold a point whose nearest image lies within
// `bound` of `c` on that axis, ascending; empty when none can. gaps[i]: a
// lower bound on that distance for the points of cell out[i] (0 when the
// window covers the whole axis).
void axis_cells(const GuestGrid& grid, int k, double c, double bound, std::vector<int>& out,
                std::vector<double>& gaps) {
    const int n = grid.cells[k];
    const double h = grid.cell_size[k];
    out.clear();
    gaps.clear();
    auto every_cell = [&] {
        for (int i = 0; i < n; ++i) out.push_back(i);
        gaps.assign(static_cast<std::size_t>(n), 0.0);
    };
    // Distance from `at` to [low, low + h], less the slack.
    auto gap = [&](double at, double low, double slack) {
        return std::max(0.0, std::max(low - at, at - (low + h)) - slack);
    };
    if (periodic_axis(grid.box, k)) {
        const double length = grid_period(grid.box, k);
        const double cw = wrap(c, length);
        const double slack = 1e-9 * (1.0 + length + std::abs(c) + bound);
        const double lo = cw - bound - slack;
        const double hi = cw + bound + slack;
        if (hi - lo >= length) return every_cell();
        // |lo|, |hi| < 2L here, so the indices stay within a few multiples of n.
        const int i0 = floor_clamped(lo / h, -4 * n - 4, 4 * n + 4);
        const int i1 = floor_clamped(hi / h, -4 * n - 4, 4 * n + 4);
        if (i1 - i0 + 1 >= n) return every_cell();
        // Fewer than n consecutive indices: distinct cells, ascending but for
        // one wrap, where the two runs are swapped. The window holds no other
        // image of these cells, so the gap of index i bounds the nearest image.
        std::size_t wrap_at = 0;
        for (int i = i0; i <= i1; ++i) {
            const int cell = ((i % n) + n) % n;
            if (!out.empty() && cell < out.back()) wrap_at = out.size();
            out.push_back(cell);
            gaps.push_back(gap(cw, static_cast<double>(i) * h, slack));
        }
        std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(wrap_at), out.end());
        std::rotate(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(wrap_at), gaps.end());
        return;
    }
    const double origin = grid.origin[k];
    const double slack = 1e-9 * (1.0 + std::abs(c) + bound + std::abs(origin) + h * n);
    const double lo = (c - bound - slack - origin) / h;
    const double hi = (c + bound + slack - origin) / h;
    if (hi < 0.0 || lo >= static_cast<double>(n)) return;
    const int i0 = floor_clamped(lo, 0, n - 1);
    const int i1 = floor_clamped(hi, 0, n - 1);
    for (int i = i0; i <= i1; ++i) {
        out.push_back(i);
        gaps.push_back(gap(c, origin + static_cast<double>(i) * h, slack));
    }
}

// Guest indices (each once, in no particular order) that may lie within
// `bound` of `center` (minimum image): a superset of those that do. False
// when the grid cannot answer; then every guest is examined. In a
// rectangular box a cell whose per-axis gaps already put it beyond `bound`
// is passed over.
bool grid_candidates(const GuestPoints& guests, const PeriodicBox& box, const Vec3& center, double bound,
                     std::array<std::vector<int>, 3>& axes, std::array<std::vector<double>, 3>& gaps,
                     std::vector<int>& out) {
    const GuestGrid& grid = guests.grid;
    if (!grid.built || grid.point_count != guests.points.size() || !same_box(grid.box, box)) return false;
    if (!std::isfinite(bound) || !finite_point(center) || !grid_safe(box, center)) return false;
    out.clear();
    for (int k = 0; k < 3; ++k) {
        axis_cells(grid, k, grid_coordinate(box, center, k), grid_bound(box, bound, k), axes[k], gaps[k]);
        if (axes[k].empty()) break;
    }
    // Tilted cells are gridded along oblique axes, whose gaps do not add up
    // as squares: there every listed cell is examined.
    const bool by_gaps = !(box.enabled && box.tilted) && bound > 1e-100;
    const double limit = by_gaps ? bound * bound * (1.0 + 1e-10) : std::numeric_limits<double>::infinity();
    if (!axes[0].empty() && !axes[1].empty() && !axes[2].empty()) {
        for (std::size_t iz = 0; iz < axes[2].size(); ++iz)
            for (std::size_t iy = 0; iy < axes[1].size(); ++iy) {
                const double gzy = gaps[2][iz] * gaps[2][iz] + gaps[1][iy] * gaps[1][iy];
                if (gzy > limit) continue;
                const int row = (axes[2][iz] * grid.cells[1] + axes[1][iy]) * grid.cells[0];
                for (std::size_t ix = 0; ix < axes[0].size(); ++ix) {
                    if (gzy + gaps[0][ix] * gaps[0][ix] > limit) continue;
                    const int cell = row + axes[0][ix];
                    out.insert(out.end(), grid.members.begin() + grid.cell_start[cell],
                               grid.members.begin() + grid.cell_start[cell + 1]);
                }
            }
    }
    out.insert(out.end(), grid.unindexed.begin(), grid.unindexed.end());
    return true;
}

// Whether the fan triangles of `faces` form a closed, consistently oriented
// surface: within every face all triangles keep (or all reverse) the ring
// order, and every edge is then walked once in each direction. For such a
// surface the summed solid angle is 4*pi times the winding number, which is
// exactly 0 at any point outside a ball holding all its vertices.
bool closed_oriented_surface(const std::vector<Ring>& rings, const std::vector<int>& faces,
                             const UnwrappedCage& unwrapped, const std::vector<int>& slots,
                             const std::vector<char>& reversed, std::vector<char>& walked) {
    const std::size_t n = unwrapped.waters.size();
    if (n == 0 || n > 256) return false;  // larger cages simply get the full sum
    walked.assign(n * n, 0);  // walked[a * n + b]: edge a -> b (slots)
    std::size_t t = 0;
    const int* slot = slots.data();
    for (int face : faces) {
        const std::size_t k = rings[static_cast<std::size_t>(face)].nodes.size();
        if (k < 3 || t + (k - 2) > reversed.size()) return false;
        const char state = reversed[t];
        for (std::size_t u = 1; u < k - 2; ++u)
            if (reversed[t + u] != state) return false;
        t += k - 2;
        int prev = slot[0];
        for (std::size_t i = 1; i <= k; ++i) {
            const int cur = slot[i < k ? i : 0];
            if (cur == prev) return false;
            const int a = state ? cur : prev, b = state ? prev : cur;
            char& mark = walked[static_cast<std::size_t>(a) * n + b];
            if (mark) return false;  // the same direction twice
            mark = 1;
            prev = cur;
        }
        slot += k;
    }
    if (t != reversed.size()) return false;
    // Every edge walked in the other direction too.
    slot = slots.data();
    for (int face : faces) {
        const std::size_t k = rings[static_cast<std::size_t>(face)].nodes.size();
        std::size_t a = static_cast<std::size_t>(slot[k - 1]);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t b = static_cast<std::size_t>(slot[i]);
            if (!walked[a * n + b] || !walked[b * n + a]) return false;
            a = b;
        }
        slot += k;
    }
    return true;
}

// Working storage of one thread's occupancy tests, reused from cage to cage
// so that the search's heap is not churned by every accepted cage.
struct Scratch {
    std::vector<Triangle> triangles;
    std::vector<char> reversed;
    std::vector<int> slots;
    std::vector<char> walked;
    std::array<std::vector<int>, 3> axes;
    std::array<std::vector<double>, 3> gaps;
    std::vector<int> candidates;
    std::vector<int> found;
    std::vector<std::array<double, 5>> planes;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

Vec3 guest_point(const Frame& frame, const Guest& guest) {
    if (guest.center_atom) return frame.positions.at(static_cast<std::size_t>(*guest.center_atom));
    if (guest.atoms.empty()) throw std::logic_error("guest without atoms reached the guest points");
    const Vec3 first = frame.positions.at(static_cast<std::size_t>(guest.atoms.front()));
    // Every atom is brought next to the first one, so a guest split by the box stays whole.
    std::vector<Vec3> placed;
    placed.reserve(guest.atoms.size());
    placed.push_back(first);
    for (std::size_t a = 1; a < guest.atoms.size(); ++a) {
        const Vec3& raw = frame.positions.at(static_cast<std::size_t>(guest.atoms[a]));
        placed.push_back(first + minimum_image(raw - first, frame.box));
    }
    return average_points(placed);
}

void index_guest_points(GuestPoints& guests, const PeriodicBox& box) {
    GuestGrid grid;
    grid.box = box;
    grid.point_count = guests.points.size();

    std::vector<int> gridded;
    gridded.reserve(guests.points.size());
    for (std::size_t i = 0; i < guests.points.size(); ++i) {
        const Vec3& p = guests.points[i];
        if (!finite_point(p)) continue;  // a non-finite point is never within any distance
        if (grid_safe(box, p))
            gridded.push_back(static_cast<int>(i));
        else
            grid.unindexed.push_back(static_cast<int>(i));
    }

    // Extent of every axis: the box on periodic axes, the points' range on the others.
    std::array<double, 3> extent{0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        if (periodic_axis(box, k)) {
            grid.origin[k] = 0.0;
            extent[k] = grid_period(box, k);
            continue;
        }
        double lo = 0.0, hi = 0.0;
        for (std::size_t g = 0; g < gridded.size(); ++g) {
            const double v = component(guests.points[static_cast<std::size_t>(gridded[g])], k);
            if (g == 0 || v < lo) lo = v;
            if (g == 0 || v > hi) hi = v;
        }
        grid.origin[k] = lo;
        extent[k] = hi - lo;
    }

    // About one point per cell: shrink the cell edge while the cell count
    // stays within the number of points.
    const double m = static_cast<double>(gridded.size());
    auto cells_for = [&](double edge, int k) {
        if (!(extent[k] > 0.0)) return 1.0;
        return std::max(1.0, std::min(std::floor(extent[k] / edge), m));
    };
    double edge = std::max(extent[0], std::max(extent[1], extent[2]));
    if (edge > 0.0 && gridded.size() > 1) {
        for (int step = 0; step < 200; ++step) {
            const double next = edge * 0.8;
            if (cells_for(next, 0) * cells_for(next, 1) * cells_for(next, 2) > m) break;
            edge = next;
        }
    }
    for (int k = 0; k < 3; ++k) {
        const double n = edge > 0.0 ? cells_for(edge, k) : 1.0;
        grid.cells[k] = static_cast<int>(n);
        grid.cell_size[k] = extent[k] > 0.0 ? extent[k] / n : 1.0;
    }

    const std::size_t total = static_cast<std::size_t>(grid.cells[0]) * grid.cells[1] * grid.cells[2];
    std::vector<int> cell(gridded.size());
    grid.cell_start.assign(total + 1, 0);
    for (std::size_t g = 0; g < gridded.size(); ++g) {
        cell[g] = cell_of(grid, guests.points[static_cast<std::size_t>(gridded[g])]);
        ++grid.cell_start[static_cast<std::size_t>(cell[g]) + 1];
    }
    for (std::size_t c = 0; c < total; ++c) grid.cell_start[c + 1] += grid.cell_start[c];
    grid.members.resize(gridded.size());
    std::vector<int> fill(grid.cell_start.begin(), grid.cell_start.end() - 1);
    for (std::size_t g = 0; g < gridded.size(); ++g)  // ascending guest order within each cell
        grid.members[static_cast<std::size_t>(fill[static_cast<std::size_t>(cell[g])]++)] = gridded[g];
    grid.built = true;
    guests.grid = std::move(grid);
}

GuestPoints prepare_guest_points(const Frame& frame) {
    GuestPoints out;
    out.points.reserve(frame.guests.size());
    for (const Guest& g : frame.guests) out.points.push_back(guest_point(frame, g));
    index_guest_points(out, frame.box);
    return out;
}

double solid_angle_sum(const std::vector<Triangle>& triangles, const Vec3& point) {
    double omega = 0.0;
    for (const Triangle& t : triangles) {
        const Vec3 a = t.p0 - point;
        const Vec3 b = t.p1 - point;
        const Vec3 c = t.p2 - point;
        const double la = norm(a), lb = norm(b), lc = norm(c);
        if (la <= 1e-12 || lb <= 1e-12 || lc <= 1e-12) continue;
        const double numerator = dot(a, cross(b, c));
        const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
        omega += 2.0 * std::atan2(numerator, denominator);
    }
    return omega;
}

namespace {

// The mode of a name as checked_occupancy_mode returns it.
OccupancyMode mode_named(const std::string& checked) {
    return {checked == "center" || checked == "auto", checked == "polyhedron" || checked == "auto"};
}

}  // namespace

std::optional<OccupancyMode> occupancy_mode_of(const std::string& occupancy_mode) {
    try {
        return mode_named(checked_occupancy_mode(occupancy_mode));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::vector<int> assign_guests(const Frame& frame, const AnalysisOptions& options, const std::vector<Ring>& rings,
                               const std::vector<int>& ring_indices, const UnwrappedCage& unwrapped,
                               const Vec3& center, const GuestPoints& guests, const CancelFlag& cancel) {
    return assign_guests(frame, options, mode_named(checked_occupancy_mode(options.occupancy_mode)), rings,
                         ring_indices, unwrapped, center, guests, cancel);
}

std::vector<int> assign_guests(const Frame& frame, const AnalysisOptions& options, OccupancyMode mode,
                               const std::vector<Ring>& rings, const std::vector<int>& ring_indices,
                               const UnwrappedCage& unwrapped, const Vec3& center, const GuestPoints& guests,
                               const CancelFlag& cancel) {
    const bool by_center = mode.by_center;
    const bool by_polyhedron = mode.by_polyhedron;

    if (guests.points.empty()) return {};

    const double r = options.occupancy_radius_nm;
    Scratch& work = scratch();
    std::vector<Triangle>& triangles = work.triangles;
    triangles.clear();
    double extent = r;  // R: the radius or the farthest water, whichever is larger
    double farthest_water = 0.0;
    bool finite_cage = finite_point(center);
    if (by_polyhedron) {
        for (const Vec3& p : unwrapped.positions) {
            const double d = norm(p - center);
            if (d > extent) extent = d;
            if (d > farthest_water) farthest_water = d;
            finite_cage = finite_cage && finite_point(p);
        }
        face_slots(rings, ring_indices, unwrapped, work.slots);
        fan_triangles_from_slots(rings, ring_indices, work.slots, unwrapped, center, triangles, work.reversed);
    }
    const double inside_bound = extent + kInsideMargin;
    const bool polyhedron_test = !triangles.empty();

    // Two exact shortcuts for a closed, consistently oriented surface, whose
    // summed solid angle is 4*pi times the winding number. Beyond
    // `surely_outside` a guest is outside the ball of the cage's waters by a
    // clear margin: the sum is 0 up to rounding (far below 2*pi), so it is not
    // inside. The margins keep the points well away from every triangle, where
    // the sum is well conditioned.
    double surely_outside = std::numeric_limits<double>::infinity();
    // A point on the inner side of every triangle's plane, by the same kind of
    // margin, sees every triangle with positive orientation: the winding number
    // of a closed surface is then at least 1 and the sum at least 4*pi, so the
    // point is inside. `planes` holds each triangle's normal and offset n . p0.
    bool kernel_test = false;
    double kernel_margin = 0.0;
    std::vector<std::array<double, 5>>& planes = work.planes;
    planes.clear();
    if (polyhedron_test && finite_cage && grid_safe(PeriodicBox{}, center) &&
        closed_oriented_surface(rings, ring_indices, unwrapped, work.slots, work.reversed, work.walked)) {
        const double scale = std::max(std::abs(center.x), std::max(std::abs(center.y), std::abs(center.z)));
        kernel_margin = farthest_water * 0.01 + 1e-9 * (1.0 + scale);
        surely_outside = farthest_water + kernel_margin;
        kernel_test = true;
        for (const Triangle& t : triangles) {
            const Vec3 n = cross(t.p1 - t.p0, t.p2 - t.p0);
            const double length = norm(n);
            if (!(length > 0.0)) {
                kernel_test = false;
                break;
            }
            planes.push_back({n.x, n.y, n.z, dot(n, t.p0), length * kernel_margin});
        }
    }
    auto in_kernel = [&](const Vec3& q) {
        for (const auto& pl : planes)
            if (!(pl[3] - (pl[0] * q.x + pl[1] * q.y + pl[2] * q.z) > pl[4])) return false;
        return true;
    };

    // No guest farther than this bound can be occupied, whatever the test
    // (beyond `surely_outside` the polyhedron test rejects every guest).
    double bound;
    if (polyhedron_test) {
        const double polyhedron_bound = std::min(inside_bound, surely_outside);
        bound = by_center ? std::max(r, polyhedron_bound) : polyhedron_bound;
    }
    else if (by_center)
        bound = r;
    else
        return {};  // polyhedron mode without a surface: nothing is inside
    // A squared distance (summed as norm sums it) above this has a rounded
    // root above `bound`: the factor outweighs every rounding on the way, so
    // the guest is out without taking the root. Bounds too small to square
    // safely, infinite or NaN skip nothing.
    const double skip_above =
        bound > 1e-100 ? bound * bound * (1.0 + 1e-10) : std::numeric_limits<double>::infinity();

    std::vector<int>& found = work.found;
    found.clear();
    auto consider = [&](int i) {
        const Vec3 d = minimum_image(guests.points[static_cast<std::size_t>(i)] - center, frame.box);
        if ((d.x * d.x + d.y * d.y) + d.z * d.z > skip_above) return;
        const double dist = norm(d);
        bool occupied = by_center && dist <= r;
        if (!occupied && polyhedron_test && dist <= inside_bound && !(dist > surely_outside)) {
            const Vec3 q = center + d;
            occupied = (kernel_test && in_kernel(q)) || std::abs(solid_angle_sum(triangles, q)) > kTwoPi;
        }
        if (occupied) found.push_back(i);
    };

    // A cage may face very many guests (all of them when the grid cannot help).
    std::size_t considered = 0;
    auto poll = [&] {
        if ((++considered & 1023) == 0) cancel.check();
    };
    if (grid_candidates(guests, frame.box, center, bound, work.axes, work.gaps, work.candidates)) {
        for (int i : work.candidates) {
            poll();
            consider(i);
        }
        std::sort(found.begin(), found.end());  // guests are judged independently: only the listing is ordered
    } else {
        const int n = static_cast<int>(guests.points.size());
        for (int i = 0; i < n; ++i) {
            poll();
            consider(i);
        }
    }
    return std::vector<int>(found.begin(), found.end());
}

}  // namespace tkz_cpp
