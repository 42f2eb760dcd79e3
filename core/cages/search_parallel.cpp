// The parallel search. Seeds run independently on the workers (face sets of
// different seeds never meet), each recording its states and its closed face
// sets with their state numbers; the acceptance steps that do not depend on
// earlier cages (topology, geometry, guests, label) run there too. The
// accounting of the serial search is then replayed in seed order: the total
// budget that cuts a seed short, the flags, the repeat keys, the counters and
// ids, and any error at the very cage where the serial search meets it. The
// replay runs on whichever worker finishes the next chunk of seeds in order,
// while the others go on searching; once the replayed prefix has spent the
// total budget, no further seed is started.

#include "core/cages/search_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cages/isomers.hpp"
#include "core/cages/occupancy.hpp"
#include "core/thread_pool.hpp"

namespace tkz_cpp {
namespace {

// Seeds per chunk of the parallel search.
constexpr int kSeedsPerChunk = 32;

// A closed face set of a catalogue type found by a worker.
struct FoundCage {
    std::int64_t state = 0;             // its state number within the seed
    const std::string* type = nullptr;  // catalogue name
    int kept = -1;                      // its KeptCage in the chunk when it passed topology and validation
    std::exception_ptr before_key;      // thrown by the steps before the repeat test
    std::exception_ptr after_key;       // thrown by the steps after the id (guests, label)
};

struct KeptCage {
    std::uint64_t key_hash = 0;  // repeat_hash of its type and waters
    Cage cage;                   // every field but object_id
};

struct SeedRecord {
    SeedOutcome outcome;
    std::int64_t first_truncation = 0;  // state number of the first state whose candidates were cut; 0 = none
    std::size_t found_end = 0;          // its cages are found[previous seed's found_end .. found_end)
};

struct ChunkRecord {
    std::vector<SeedRecord> seeds;
    std::vector<FoundCage> found;
    std::vector<KeptCage> kept;
    bool done = false;
};

struct RecordingSink {
    const CageAcceptContext& context;
    ChunkRecord& chunk;
    SeedRecord& seed;

    void closure(std::int64_t state, const std::vector<int>& faces, const std::string& name) {
        FoundCage f;
        f.state = state;
        f.type = &name;
        try {
            MeasuredCandidate m = measure_candidate(context, faces);
            if (m.kept) {
                f.kept = static_cast<int>(chunk.kept.size());
                chunk.kept.emplace_back();
                KeptCage& k = chunk.kept.back();
                k.key_hash = repeat_hash(&name, m.unwrapped.waters);
                k.cage.cage_type = name;
                k.cage.ring_indices = std::move(m.faces);
                k.cage.center = m.center;
                try {
                    k.cage.guest_indices = cage_guests(context, k.cage.ring_indices, m.unwrapped, k.cage.center);
                    k.cage.isomer = isomer_label(*context.rings, k.cage.ring_indices);
                } catch (const AnalysisCancelled&) {
                    throw;
                } catch (...) {
                    f.after_key = std::current_exception();
                }
                k.cage.waters = std::move(m.unwrapped.waters);  // the guests read them first
            }
        } catch (const AnalysisCancelled&) {
            throw;
        } catch (...) {
            f.before_key = std::current_exception();
        }
        chunk.found.push_back(std::move(f));
    }
    // A closed face set that acceptance would drop: it counts, nothing more.
    void dropped(std::int64_t state) {
        FoundCage f;
        f.state = state;
        chunk.found.push_back(std::move(f));
    }
    void truncated(std::int64_t state) {
        if (seed.first_truncation == 0) seed.first_truncation = state;
    }
};

// The serial accounting, seed by seed in order.
class Replay {
public:
    Replay(const AnalysisOptions& options, std::vector<Cage>& cages)
        : max_seed_(options.max_states_per_seed), max_total_(options.max_total_states), cages_(cages) {}

    SearchTotals totals;
    bool ended = false;  // the serial search stops before the next seed

    // Replays one seed; throws what the serial acceptance would throw.
    void seed(const SeedRecord& rec, ChunkRecord& chunk, std::size_t first) {
        std::vector<FoundCage>& found = chunk.found;
        if (ended) return;
        if (totals.total_states >= max_total_) {
            totals.total_limit_hit = true;
            ended = true;
            return;
        }
        if (!rec.outcome.searched) return;
        const std::int64_t expanded = std::min(rec.outcome.states, max_total_ - totals.total_states);
        for (std::size_t k = first; k < rec.found_end && found[k].state <= expanded; ++k) accept(found[k], chunk);
        if (rec.first_truncation != 0 && rec.first_truncation <= expanded) totals.boundary_truncated = true;
        totals.total_states += expanded;
        totals.most_seed_states = std::max(totals.most_seed_states, expanded);
        if (expanded < rec.outcome.states || rec.outcome.pending) {
            if (expanded >= max_seed_) totals.seed_limit_hit = true;
            if (totals.total_states >= max_total_) {
                totals.total_limit_hit = true;
                ended = true;
            }
        }
    }

private:
    void accept(FoundCage& f, ChunkRecord& chunk) {
        ++totals.candidates;
        if (f.before_key) std::rethrow_exception(f.before_key);
        if (f.kept < 0) return;
        KeptCage& k = chunk.kept[static_cast<std::size_t>(f.kept)];
        if (!seen_.insert(k.key_hash, *f.type, k.cage.waters, cages_, cages_.size())) return;
        const int serial = ++counters_[f.type];
        if (f.after_key) std::rethrow_exception(f.after_key);
        k.cage.object_id = cage_object_id(*f.type, serial);
        cages_.push_back(std::move(k.cage));
    }

    const std::int64_t max_seed_;
    const std::int64_t max_total_;
    std::vector<Cage>& cages_;
    RepeatSet seen_;
    std::unordered_map<const std::string*, int> counters_;
};

// One parallel search: the chunks of seeds, the workers that search them and
// the replay of their records in seed order.
//
// The budget bound of the workers: the seeds before seed s found at least
// the replayed states, plus the states of the chunks between the replay and
// the chunk of s, plus those of its own chunk before it; the serial search
// gives s what that leaves of the total budget at most. When nothing is
// left, s and every later seed lie beyond the end of the serial search. (The
// replayed states are read before the replay's chunk, so a stale pair only
// lowers the bound.) The bound matters only near the end of the budget: as
// long as all seeds together found at most max_total - max_seed states
// (`found_`, an estimate each worker adds to now and then, which may lag; a
// lower bound only ever gives a larger, still valid cap), every seed gets
// its full per-seed budget.
template <typename Count, bool Prune>
class ParallelSearch {
public:
    ParallelSearch(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                   const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel, int threads)
        : graph_(graph),
          catalogue_(catalogue),
          options_(options),
          box_(box),
          context_(context),
          cancel_(cancel),
          threads_(threads),
          seeds_(graph.face_count()),
          chunks_((seeds_ + kSeedsPerChunk - 1) / kSeedsPerChunk),
          max_seed_(options.max_states_per_seed),
          max_total_(options.max_total_states),
          records_(static_cast<std::size_t>(chunks_)),
          searches_(static_cast<std::size_t>(threads)),
          replay_(options, context.cages),
          chunk_states_(new PaddedCount[static_cast<std::size_t>(chunks_)]),
          horizon_(chunks_) {
        stop_.call = &cancel_;
        stop_.failed = &failed_;
        stop_.finished = &finished_;
    }

    SearchTotals run() {
        run_on_threads(threads_, failed_, [&](int worker) { work(worker); });
        if (!replay_.ended && replay_next_ < records_.size())
            throw std::logic_error("cage search: a chunk of seeds was left unreplayed");
        return replay_.totals;
    }

private:
    struct alignas(64) PaddedCount {
        std::atomic<std::int64_t> value{0};
    };
    static constexpr std::int64_t kStatesBetweenReports = 4096;

    // One worker: takes chunks in order until none is left or needed.
    void work(int worker) {
        std::int64_t unreported = 0;  // states of this worker not yet in found_
        try {
            for (;;) {
                stop_.check();
                const int c = next_chunk_.fetch_add(1, std::memory_order_relaxed);
                if (c >= chunks_ || c >= horizon_.load(std::memory_order_relaxed)) return;
                search_chunk(worker, c, unreported);
                finish_chunk(static_cast<std::size_t>(c));
            }
        } catch (const AnalysisCancelled&) {
            // Stopping because the replay ended the search is no failure.
            if (cancel_.cancelled() || failed_.cancelled() || !finished_.cancelled()) throw;
        }
    }

    // Searches the seeds of chunk c into its record, each within its cap.
    void search_chunk(int worker, int c, std::int64_t& unreported) {
        const int begin = c * kSeedsPerChunk, end = std::min(seeds_, begin + kSeedsPerChunk);
        auto& search = searches_[static_cast<std::size_t>(worker)];
        if (!search)
            search = std::make_unique<SeedSearch<Count, Prune>>(graph_, catalogue_, box_,
                                                                options_.max_boundary_candidates, stop_, begin);
        ChunkRecord& r = records_[static_cast<std::size_t>(c)];
        r.seeds.resize(static_cast<std::size_t>(end - begin));
        std::int64_t in_chunk = 0;
        for (int s = begin; s < end; ++s) {
            const std::int64_t cap = seed_cap(c, in_chunk, unreported);
            if (cap <= 0) {
                // Beyond the end: the rest of the chunk stays unsearched.
                for (int k = s; k < end; ++k) r.seeds[static_cast<std::size_t>(k - begin)].found_end = r.found.size();
                lower_horizon(c + 1);
                return;
            }
            SeedRecord& rec = r.seeds[static_cast<std::size_t>(s - begin)];
            RecordingSink sink{context_, r, rec};
            rec.outcome = search->run(s, cap, sink);
            rec.found_end = r.found.size();
            in_chunk += rec.outcome.states;
            chunk_states_[c].value.fetch_add(rec.outcome.states, std::memory_order_relaxed);
            unreported += rec.outcome.states;
            if (unreported >= kStatesBetweenReports) {
                found_.fetch_add(unreported, std::memory_order_relaxed);
                unreported = 0;
            }
        }
    }

    // The most states the serial search could give the next seed of chunk
    // c, whose earlier seeds found `in_chunk` states.
    std::int64_t seed_cap(int c, std::int64_t in_chunk, std::int64_t unreported) const {
        std::int64_t cap = std::min(max_seed_, max_total_);
        if (found_.load(std::memory_order_relaxed) + unreported > max_total_ - max_seed_)
            cap = std::min(cap, max_total_ - std::min(max_total_, states_before(c) + in_chunk));
        return cap;
    }

    // A lower bound of the states of the seeds before chunk c.
    std::int64_t states_before(int c) const {
        std::int64_t sum = replayed_states_.load(std::memory_order_acquire);
        const std::size_t from = replayed_chunks_.load(std::memory_order_acquire);
        for (std::size_t j = from; j < static_cast<std::size_t>(c); ++j)
            sum += chunk_states_[j].value.load(std::memory_order_relaxed);
        return sum;
    }

    // No chunk from `h` on is needed.
    void lower_horizon(int h) {
        int now = horizon_.load(std::memory_order_relaxed);
        while (h < now && !horizon_.compare_exchange_weak(now, h, std::memory_order_relaxed)) {
        }
    }

    // Marks chunk c done and, unless another worker is at it, replays every
    // chunk that is now next in order.
    void finish_chunk(std::size_t c) {
        std::unique_lock<std::mutex> lock(replay_mutex_);
        records_[c].done = true;
        if (replaying_) return;
        replaying_ = true;
        while (replay_next_ < records_.size() && records_[replay_next_].done && !replay_.ended) {
            const std::size_t k = replay_next_;
            lock.unlock();
            replay_chunk(records_[k]);
            lock.lock();
            ++replay_next_;
            replayed_chunks_.store(replay_next_, std::memory_order_release);
            replayed_states_.store(replay_.totals.total_states, std::memory_order_release);
        }
        if (replay_.ended) finished_.cancel();
        replaying_ = false;
    }

    // Replays the seeds of one chunk and frees its records.
    void replay_chunk(ChunkRecord& r) {
        std::size_t first = 0;
        for (const SeedRecord& rec : r.seeds) {
            replay_.seed(rec, r, first);
            first = rec.found_end;
        }
        ChunkRecord().seeds.swap(r.seeds);  // the records are spent
        std::vector<FoundCage>().swap(r.found);
        std::vector<KeptCage>().swap(r.kept);
    }

    const SearchGraph& graph_;
    const Catalogue& catalogue_;
    const AnalysisOptions& options_;
    const PeriodicBox& box_;
    CageAcceptContext& context_;
    const CancelFlag& cancel_;
    const int threads_;
    const int seeds_;
    // Small chunks: where a few costly seeds spend the whole budget (liquid
    // water, ice), they spread over all the threads.
    const int chunks_;
    const std::int64_t max_seed_;
    const std::int64_t max_total_;

    std::vector<ChunkRecord> records_;
    std::vector<std::unique_ptr<SeedSearch<Count, Prune>>> searches_;  // one per worker
    StopFlags stop_;
    CancelFlag failed_;
    CancelFlag finished_;  // the replay has ended the search
    std::atomic<int> next_chunk_{0};

    Replay replay_;
    std::mutex replay_mutex_;
    std::size_t replay_next_ = 0;  // first chunk not replayed
    bool replaying_ = false;       // a worker is replaying
    // What the replay has done, for the budget bound of the workers: first
    // the chunk it is at, then the states of the chunks before it.
    std::atomic<std::size_t> replayed_chunks_{0};
    std::atomic<std::int64_t> replayed_states_{0};

    std::unique_ptr<PaddedCount[]> chunk_states_;  // states found so far by the seeds of each chunk
    std::atomic<std::int64_t> found_{0};
    std::atomic<int> horizon_;  // no chunk from here on is needed
};

}  // namespace

template <typename Count>
SearchTotals run_parallel(const SearchGraph& graph, const Catalogue& catalogue, const AnalysisOptions& options,
                          const PeriodicBox& box, CageAcceptContext& context, const CancelFlag& cancel, int threads) {
    if (options.prune_search)
        return ParallelSearch<Count, true>(graph, catalogue, options, box, context, cancel, threads).run();
    return ParallelSearch<Count, false>(graph, catalogue, options, box, context, cancel, threads).run();
}

template SearchTotals run_parallel<std::uint8_t>(const SearchGraph&, const Catalogue&, const AnalysisOptions&,
                                                 const PeriodicBox&, CageAcceptContext&, const CancelFlag&, int);
template SearchTotals run_parallel<std::int32_t>(const SearchGraph&, const Catalogue&, const AnalysisOptions&,
                                                 const PeriodicBox&, CageAcceptContext&, const CancelFlag&, int);

}  // namespace tkz_cpp
