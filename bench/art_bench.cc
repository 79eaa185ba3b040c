// The radix tree against ordered and hashed peers on 1 000 000 metric-name
// keys ("host%05d.cpu%02d.some_metric_name", random order): insert, search
// hits and misses, a full ordered scan, and heap bytes per key, each in
// interleaved rounds over all structures; then search in a mapped image
// against search in memory. The last benchmark prints the summary: ns per
// operation and the ratio art / peer (below 1: art faster).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/trel_art.h"

#ifdef ART_BENCH_ABSL
#include <absl/container/btree_map.h>
#endif
#ifdef ART_BENCH_JUDY
#include <Judy.h>
#endif
#ifdef ART_BENCH_HATTRIE
#include <hat-trie/hat-trie.h>
#endif

namespace {

// Must equal the 10000 hosts times 100 cpus generated in data(): the miss loop indexes hit_order
// up to this count, and the scan and image figures are divided by it.
constexpr size_t k_keys = 1000000;

// The stored keys in two separate random orders, one for building and one for lookups, plus one
// absent key derived from each stored key.
struct keyset {
  std::vector<std::string> insert_order, hit_order, misses;
};

// Built on the first call and kept for the whole process. The benchmarks fetch it before they
// start a clock, so generating and shuffling the strings is not timed. The fixed seed gives all
// structures, and repeated runs of the same build, the same sequence.
const keyset &data() {
  static keyset ks = [] {
    keyset k;
    char b[64];
    for (int h = 0; h < 10000; h++)
      for (int c = 0; c < 100; c++) {
        // A key is 32 characters long: "host" and five digits fill positions 0 to 8, the dot is 9,
        // "cpu" is 10 to 12. The edits that produce the misses below rely on these positions.
        snprintf(b, sizeof b, "host%05d.cpu%02d.some_metric_name", h, c);
        k.insert_order.emplace_back(b);
      }
    std::mt19937_64 rng(42);
    std::shuffle(k.insert_order.begin(), k.insert_order.end(), rng);
    k.hit_order = k.insert_order;
    // Lookups in insertion order would tend to follow the order in which nodes were allocated, so
    // the hits get a shuffle of their own.
    std::shuffle(k.hit_order.begin(), k.hit_order.end(), rng);
    for (size_t i = 0; i < k_keys; i++) {
      // Take host00012.cpu07.some_metric_name. With i % 3 == 0 the final "e" becomes "X", so it
      // differs from its source only at byte 31. With 1 it starts hostZ0012 and differs at byte 4.
      // With 2 it contains gpu07 and differs at byte 10. The generator makes none of these forms,
      // so none is stored.
      std::string m = k.hit_order[i];
      // Misses that share long prefixes with stored keys, and some that do not.
      if (i % 3 == 0)
        m[m.size() - 1] = 'X';
      else if (i % 3 == 1)
        m[4] = 'Z';
      else
        m.replace(10, 3, "gpu");
      k.misses.push_back(std::move(m));
    }
    return k;
  }();
  return ks;
}

// Resident bytes of the process: the tree's memory comes from its own
// mappings, which the heap counters do not see.
size_t resident() {
  // The first two numbers in statm are the total and the resident size, both in pages. If the file
  // cannot be opened or parsed, res is 0 and so is the result.
  long pages = 0, res = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    fclose(f);
  }
  return static_cast<size_t>(res) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t heap_in_use() {
  // glibc counts blocks served directly by mmap in hblkhd and not in uordblks, so large arrays
  // could be missed without the second term.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The *_impl types offer subject_of the same members, bound at compile time: name, ordered,
// insert, find and scan, where find returns 0 for an absent key. Here the integer itself is stored
// in the tree's pointer slot and is never dereferenced, so a null search result reads back as 0.
struct art_impl {
  static constexpr const char *name = "art";
  static constexpr bool ordered = true;
  trel_art_tree t;
  art_impl() { trel_art_tree_init(&t); }
  ~art_impl() { trel_art_tree_destroy(&t); }
  void insert(const std::string &k, uintptr_t v) {
    trel_art_insert(&t, u(k), static_cast<int>(k.size()), reinterpret_cast<void *>(v));
  }
  uintptr_t find(const std::string &k) const {
    return reinterpret_cast<uintptr_t>(trel_art_search(&t, u(k), static_cast<int>(k.size())));
  }
  // The sum takes in the value, the key length and the last key byte, so the scan has to read both
  // key and value of an entry. k[n - 1] needs non-empty keys. The lambda captures nothing and so
  // converts to a plain function pointer; sum reaches it through d.
  uint64_t scan() const {
    uint64_t sum = 0;
    trel_art_iter(
        &t,
        [](void *d, const unsigned char *k, uint32_t n, void *v) {
          *static_cast<uint64_t *>(d) += reinterpret_cast<uintptr_t>(v) + n + k[n - 1];
          return 0;
        },
        &sum);
    return sum;
  }
};

template <class M, bool Ordered>
struct std_impl {
  static constexpr bool ordered = Ordered;
  M m;
  // emplace keeps the old value when the key is already there. The generated keys are distinct, so
  // each call adds an entry.
  void insert(const std::string &k, uintptr_t v) { m.emplace(k, v); }
  uintptr_t find(const std::string &k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  uint64_t scan() const {
    uint64_t sum = 0;
    for (auto &[k, v] : m) sum += v + k.size() + static_cast<unsigned char>(k.back());
    return sum;
  }
};

struct map_impl : std_impl<std::map<std::string, uintptr_t>, true> {
  static constexpr const char *name = "std::map";
};
struct umap_impl : std_impl<std::unordered_map<std::string, uintptr_t>, false> {
  static constexpr const char *name = "std::unordered_map";
};
#ifdef ART_BENCH_ABSL
struct btree_impl : std_impl<absl::btree_map<std::string, uintptr_t>, true> {
  static constexpr const char *name = "absl::btree_map";
};
#endif

#ifdef ART_BENCH_JUDY
// JudySL takes zero-terminated strings, hence c_str(): a key with an embedded zero byte would be
// cut short there. Insert and lookup both yield the address of the value word, which is then
// written or read through.
struct judy_impl {
  static constexpr const char *name = "JudySL";
  static constexpr bool ordered = true;
  Pvoid_t a = nullptr;
  ~judy_impl() { JudySLFreeArray(&a, PJE0); }
  void insert(const std::string &k, uintptr_t v) {
    *reinterpret_cast<uintptr_t *>(JudySLIns(&a, reinterpret_cast<const uint8_t *>(k.c_str()), PJE0)) = v;
  }
  uintptr_t find(const std::string &k) const {
    PPvoid_t p = JudySLGet(a, reinterpret_cast<const uint8_t *>(k.c_str()), PJE0);
    return p ? *reinterpret_cast<uintptr_t *>(p) : 0;
  }
  uint64_t scan() const {
    // JudySLFirst and JudySLNext write the key they find into idx, and the next step continues
    // from the key held there. The buffer must therefore hold the longest key and its terminator,
    // 33 bytes here, and must not be changed inside the loop.
    uint8_t idx[256] = {0};
    uint64_t sum = 0;
    for (PPvoid_t p = JudySLFirst(a, idx, PJE0); p; p = JudySLNext(a, idx, PJE0)) {
      size_t n = strlen(reinterpret_cast<char *>(idx));
      sum += *reinterpret_cast<uintptr_t *>(p) + n + idx[n - 1];
    }
    return sum;
  }
};
#endif

#ifdef ART_BENCH_HATTRIE
struct hat_impl {
  static constexpr const char *name = "hat-trie";
  static constexpr bool ordered = true;
  hattrie_t *h = hattrie_create();
  ~hat_impl() { hattrie_free(h); }
  // hattrie_get creates the entry if the key is absent and returns its value slot, so the
  // assignment completes the insert. find uses hattrie_tryget, which returns null for an absent
  // key instead of adding it.
  void insert(const std::string &k, uintptr_t v) { *hattrie_get(h, k.data(), k.size()) = v; }
  uintptr_t find(const std::string &k) const {
    value_t *p = hattrie_tryget(h, k.data(), k.size());
    return p ? *p : 0;
  }
  uint64_t scan() const {
    uint64_t sum = 0;
    // The second argument asks for sorted order, without which this scan could not stand beside
    // those of the ordered structures.
    hattrie_iter_t *it = hattrie_iter_begin(h, true);
    for (; !hattrie_iter_finished(it); hattrie_iter_next(it)) {
      size_t n;
      const char *k = hattrie_iter_key(it, &n);
      sum += *hattrie_iter_val(it) + n + static_cast<unsigned char>(k[n - 1]);
    }
    hattrie_iter_free(it);
    return sum;
  }
};
#endif

// One structure under test behind a common face, so that every round can
// visit all of them in turn.
struct subject {
  virtual ~subject() = default;
  virtual const char *name() const = 0;
  virtual bool ordered() const = 0;
  virtual void build(const std::vector<std::string> &keys) = 0;  // replaces the previous contents
  virtual void clear() = 0;
  // The lookups take a whole vector of keys, so the virtual call is paid once per pass and not
  // once per key.
  virtual size_t hits(const std::vector<std::string> &keys) const = 0;
  virtual uintptr_t miss_sum(const std::vector<std::string> &keys) const = 0;
  virtual uint64_t scan() const = 0;
};

template <class I>
struct subject_of final : subject {
  // Null before the first build and after clear. hits, miss_sum and scan dereference it directly,
  // so a build must come before them.
  std::unique_ptr<I> impl;
  const char *name() const override { return I::name; }
  bool ordered() const override { return I::ordered; }
  void build(const std::vector<std::string> &keys) override {
    // The new instance is constructed before the assignment frees the old one. BM_insert calls
    // clear first, so the two do not exist side by side while it measures.
    impl = std::make_unique<I>();
    // Values run from 1 to keys.size(), because find uses 0 to mean absent.
    for (size_t i = 0; i < keys.size(); i++) impl->insert(keys[i], i + 1);
  }
  void clear() override { impl.reset(); }
  // The structure is held in a local, as a caller's lookup loop would.
  size_t hits(const std::vector<std::string> &keys) const override {
    const I &m = *impl;
    size_t found = 0;
    for (auto &k : keys) found += m.find(k) != 0;
    return found;
  }
  uintptr_t miss_sum(const std::vector<std::string> &keys) const override {
    const I &m = *impl;
    // An absent key adds 0, so a total of 0 means that no key was found. Even a million hits of at
    // most 1000000 each would sum to no more than 10^12, far from wrapping 64 bits.
    uintptr_t sum = 0;
    for (auto &k : keys) sum += m.find(k);
    return sum;
  }
  uint64_t scan() const override { return impl->scan(); }
};

struct result {
  // The times start above any real measurement, so the first round always replaces them in
  // std::min. An rss_per_key of 0 tells BM_insert that it has not been measured yet.
  double insert_ns = 1e300, hit_ns = 1e300, miss_ns = 1e300, scan_ns = 1e300, heap_per_key = 0,
         rss_per_key = 0;
};

struct lineup {
  std::vector<std::unique_ptr<subject>> subjects;  // subjects[0] is the tree
  std::vector<result> results;
};

// The benchmarks share this one lineup. BM_insert leaves each structure filled by its last round;
// the hit, miss, scan and image benchmarks search those contents; BM_summary reads the results and
// then clears the structures. Insertion therefore has to run first and the summary last.
lineup &all() {
  static lineup l = [] {
    lineup x;
    // The tree must stay first: rounds and BM_summary take results[0] as the numerator of their
    // ratios, and BM_image_vs_memory casts subjects[0] to this type.
    x.subjects.push_back(std::make_unique<subject_of<art_impl>>());
    x.subjects.push_back(std::make_unique<subject_of<umap_impl>>());
    x.subjects.push_back(std::make_unique<subject_of<map_impl>>());
#ifdef ART_BENCH_ABSL
    x.subjects.push_back(std::make_unique<subject_of<btree_impl>>());
#endif
#ifdef ART_BENCH_JUDY
    x.subjects.push_back(std::make_unique<subject_of<judy_impl>>());
#endif
#ifdef ART_BENCH_HATTRIE
    x.subjects.push_back(std::make_unique<subject_of<hat_impl>>());
#endif
    x.results.resize(x.subjects.size());
    return x;
  }();
  return l;
}

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration is one round: every structure in turn, the starting one
// moving by one each round, so that all see the same machine state. The best
// round of each is kept; counters give the tree's time over each peer's.
template <class F>
void rounds(benchmark::State &state, double result::*slot, F &&timed) {
  lineup &l = all();
  size_t n = l.subjects.size(), round = 0;
  for (auto _ : state) {
    for (size_t j = 0; j < n; j++) {
      // With three structures, round 0 visits 0, 1, 2, round 1 visits 1, 2, 0 and round 2 visits
      // 2, 0, 1.
      size_t i = (round + j) % n;
      double ns = timed(*l.subjects[i], l.results[i]);
      // A negative time is the callbacks' signal for wrong answers. The benchmark ends there
      // without counters, and the pass that failed is not recorded.
      if (ns < 0) return state.SkipWithError("wrong results");
      l.results[i].*slot = std::min(l.results[i].*slot, ns);
    }
    round++;
  }
  const double art = l.results[0].*slot;
  state.counters["art_ns"] = art;
  // For the scan, a structure without order has recorded 0.0, which would be the divisor here, so
  // such peers are passed over for that slot.
  for (size_t i = 1; i < n; i++)
    if (slot != &result::scan_ns || l.subjects[i]->ordered())
      state.counters[std::string("ratio_vs_") + l.subjects[i]->name()] = art / (l.results[i].*slot);
}

void BM_insert(benchmark::State &state) {
  const auto &keys = data().insert_order;
  rounds(state, &result::insert_ns, [&](subject &s, result &r) {
    // Dropping the old contents first keeps their release out of the timed part. It also keeps
    // them out of the starting heap reading, which would otherwise make the difference new minus
    // old.
    s.clear();
    size_t before = heap_in_use(), rss_before = resident();
    auto t0 = std::chrono::steady_clock::now();
    s.build(keys);
    double ns = elapsed_ns(t0) / double(keys.size());
    // Read while the structure is still alive, so the difference is what it holds on the heap,
    // including its own copies of the keys. Each round overwrites the figure.
    r.heap_per_key = double(heap_in_use() - before) / double(keys.size());
    // Only the first build is counted: later ones reuse what the previous
    // instance freed without the process growing.
    if (r.rss_per_key == 0) r.rss_per_key = double(resident() - rss_before) / double(keys.size());
    return ns;
  });
}

void BM_hit(benchmark::State &state) {
  const auto &keys = data().hit_order;
  rounds(state, &result::hit_ns, [&](subject &s, result &) {
    auto t0 = std::chrono::steady_clock::now();
    size_t found = s.hits(keys);
    double ns = elapsed_ns(t0) / double(keys.size());
    // The searched keys are all stored, so any shortfall in the count is an error.
    return found == keys.size() ? ns : -1;
  });
}

void BM_miss(benchmark::State &state) {
  const auto &keys = data().misses;
  rounds(state, &result::miss_ns, [&](subject &s, result &) {
    auto t0 = std::chrono::steady_clock::now();
    uintptr_t sum = s.miss_sum(keys);
    double ns = elapsed_ns(t0) / double(keys.size());
    return sum == 0 ? ns : -1;
  });
}

void BM_scan(benchmark::State &state) {
  rounds(state, &result::scan_ns, [&](subject &s, result &) {
    // Zero and not a negative number, since a negative one would end the benchmark for the other
    // structures too.
    if (!s.ordered()) return 0.0;
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.scan());
    return elapsed_ns(t0) / double(k_keys);
  });
}

// Set by BM_image_vs_memory and printed by BM_summary.
double g_image_hit_ns = 0, g_memory_hit_ns = 0, g_image_bytes_per_key = 0;

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

// Search in the mapped image against the same search in memory, alternated
// in each round so that both see the same machine state.
void BM_image_vs_memory(benchmark::State &state) {
  // The concrete type gives direct access to the tree, which must still hold what BM_insert built.
  auto &tree = static_cast<subject_of<art_impl> &>(*all().subjects[0]);
  const art_impl &mem = *tree.impl;
  // The process id keeps runs that overlap in time from writing the same file.
  std::string path = "/tmp/art_bench_" + std::to_string(getpid()) + ".img";
  unlink(path.c_str());
  file_serializer_t *w = trel_art_serializer_new(path.c_str(), 1, true);
  // write_tree stores the tree's offset here, and the reader needs it below to find the tree in
  // the file.
  size_t root = 0;
  if (!w || !trel_art_serializer_write_tree(w, &mem.t, nullptr, nullptr, &root) ||
      !trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE)) {
    state.SkipWithError("cannot write the image");
    trel_art_serializer_destroy(w);
    return;
  }
  trel_art_serializer_destroy(w);
  file_serializer_t *r = trel_art_serializer_new(path.c_str(), 1, false);
  trel_art_tree img;
  trel_art_serializer_tree_at_offset(r, &img, root, &k_read_only, nullptr);
  g_image_bytes_per_key = double(r->offset) / double(k_keys);
  const auto &keys = data().hit_order;
  double ti = 1e300, tm = 1e300;
  for (auto _ : state) {
    // Both loops add to the same counter, so full agreement gives 1000000 + 1000000 = 2 *
    // keys.size(). Using the counts also keeps the compiler from dropping the searches.
    uintptr_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto &k : keys) found += trel_art_search(&img, u(k), static_cast<int>(k.size())) != nullptr;
    ti = std::min(ti, elapsed_ns(t0));
    t0 = std::chrono::steady_clock::now();
    for (auto &k : keys) found += mem.find(k) != 0;
    tm = std::min(tm, elapsed_ns(t0));
    if (found != 2 * keys.size()) state.SkipWithError("image search results differ");
  }
  g_image_hit_ns = ti / double(keys.size());
  g_memory_hit_ns = tm / double(keys.size());
  state.counters["image_ns"] = g_image_hit_ns;
  state.counters["memory_ns"] = g_memory_hit_ns;
  state.counters["ratio_image_over_memory"] = g_image_hit_ns / g_memory_hit_ns;
  state.counters["image_bytes_per_key"] = g_image_bytes_per_key;
  // img was set up from r, so r stays open until the last search is done.
  trel_art_serializer_destroy(r);
  unlink(path.c_str());
}

void BM_summary(benchmark::State &state) {
  for (auto _ : state) {
  }
  lineup &l = all();
  const result &a = l.results[0];
  printf(
      "\nart summary, %zu keys, best of interleaved rounds: ns per operation (ratio art/peer; below 1 means "
      "art is faster)\n",
      k_keys);
  printf("%-20s %16s %16s %16s %16s %12s %12s\n", "structure", "insert", "search hit", "search miss",
         "ordered scan", "heap B/key", "rss B/key");
  // A structure at 200 ns against 100 ns for the tree prints as "200.0 (0.50)"; the tree's own row
  // shows 1.00.
  auto cell = [](double v, double art) {
    char b[32];
    snprintf(b, sizeof b, "%.1f (%.2f)", v, art / v);
    return std::string(b);
  };
  for (size_t i = 0; i < l.subjects.size(); i++) {
    const result &r = l.results[i];
    // The strings returned by cell are temporaries that live until the end of this full
    // expression, so their c_str() pointers hold for the duration of the printf call.
    printf("%-20s %16s %16s %16s %16s %12.1f %12.1f\n", l.subjects[i]->name(),
           cell(r.insert_ns, a.insert_ns).c_str(), cell(r.hit_ns, a.hit_ns).c_str(),
           cell(r.miss_ns, a.miss_ns).c_str(),
           l.subjects[i]->ordered() ? cell(r.scan_ns, a.scan_ns).c_str() : "unordered", r.heap_per_key,
           r.rss_per_key);
  }
  printf("image search %.1f ns, memory search %.1f ns: ratio image/memory %.3f; image %.1f bytes per key\n\n",
         g_image_hit_ns, g_memory_hit_ns, g_image_hit_ns / g_memory_hit_ns, g_image_bytes_per_key);
  fflush(stdout);
  for (auto &s : l.subjects) s->clear();
}

// The initializer runs before main. Registration order is the run order, which puts the build
// before the searches and the summary at the end. The iteration counts are fixed because one
// iteration is a full round over a million keys per structure.
const bool registered = [] {
  benchmark::RegisterBenchmark("insert/interleaved", BM_insert)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search_hit/interleaved", BM_hit)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search_miss/interleaved", BM_miss)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scan/interleaved", BM_scan)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search_hit/art_image_vs_memory", BM_image_vs_memory)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("summary", BM_summary)->Iterations(1);
  return true;
}();

}  // namespace
