// The radix tree against ordered and hashed peers on 1 000 000 metric-name
// keys ("host%05d.cpu%02d.some_metric_name", random order): insert, search
// hits and misses, a full ordered scan, and heap bytes per key; then search
// in a mapped image against search in memory. The last benchmark prints the
// summary: ns per operation and the ratio art / peer (below 1: art faster).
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
#include <type_traits>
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

constexpr size_t k_keys = 1000000;

struct keyset {
  std::vector<std::string> insert_order, hit_order, misses;
};

const keyset &data() {
  static keyset ks = [] {
    keyset k;
    char b[64];
    for (int h = 0; h < 10000; h++)
      for (int c = 0; c < 100; c++) {
        snprintf(b, sizeof b, "host%05d.cpu%02d.some_metric_name", h, c);
        k.insert_order.emplace_back(b);
      }
    std::mt19937_64 rng(42);
    std::shuffle(k.insert_order.begin(), k.insert_order.end(), rng);
    k.hit_order = k.insert_order;
    std::shuffle(k.hit_order.begin(), k.hit_order.end(), rng);
    for (size_t i = 0; i < k_keys; i++) {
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

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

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
  void insert(const std::string &k, uintptr_t v) { *hattrie_get(h, k.data(), k.size()) = v; }
  uintptr_t find(const std::string &k) const {
    value_t *p = hattrie_tryget(h, k.data(), k.size());
    return p ? *p : 0;
  }
  uint64_t scan() const {
    uint64_t sum = 0;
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

struct result {
  double insert_ns = 0, hit_ns = 0, miss_ns = 0, scan_ns = 0, heap_per_key = 0;
  bool ordered = true;
};
std::map<std::string, result> g_results;
std::vector<std::string> g_order;

template <class I>
std::unique_ptr<I> &instance() {
  static std::unique_ptr<I> p;
  return p;
}

template <class I>
result &res() {
  if (!g_results.count(I::name)) g_order.push_back(I::name);
  result &r = g_results[I::name];
  r.ordered = I::ordered;
  return r;
}

double elapsed_ns(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

template <class I>
void BM_insert(benchmark::State &state) {
  const keyset &ks = data();
  double total = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    instance<I>().reset();
    size_t before = heap_in_use();
    auto t0 = std::chrono::steady_clock::now();
    auto p = std::make_unique<I>();
    for (size_t i = 0; i < ks.insert_order.size(); i++) p->insert(ks.insert_order[i], i + 1);
    total += elapsed_ns(t0);
    rounds++;
    res<I>().heap_per_key = double(heap_in_use() - before) / double(k_keys);
    instance<I>() = std::move(p);
  }
  res<I>().insert_ns = total / double(rounds * k_keys);
  state.counters["ns_per_key"] = res<I>().insert_ns;
  state.counters["heap_bytes_per_key"] = res<I>().heap_per_key;
}

template <class I>
void lookups(benchmark::State &state, const std::vector<std::string> &keys, double result::*slot, bool hits) {
  const I &impl = *instance<I>();
  double total = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uintptr_t found = 0;
    for (auto &k : keys) found += impl.find(k) != 0;
    total += elapsed_ns(t0);
    rounds++;
    if ((found == keys.size()) != hits) state.SkipWithError("wrong search results");
    benchmark::DoNotOptimize(found);
  }
  res<I>().*slot = total / double(rounds * keys.size());
  state.counters["ns_per_lookup"] = res<I>().*slot;
}

template <class I>
void BM_hit(benchmark::State &state) {
  lookups<I>(state, data().hit_order, &result::hit_ns, true);
}
template <class I>
void BM_miss(benchmark::State &state) {
  const auto &m = data().misses;
  const I &impl = *instance<I>();
  size_t wrong = 0;
  for (auto &k : m) wrong += impl.find(k) != 0;
  if (wrong) state.SkipWithError("misses found");
  double total = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uintptr_t found = 0;
    for (auto &k : m) found += impl.find(k);
    total += elapsed_ns(t0);
    rounds++;
    benchmark::DoNotOptimize(found);
  }
  res<I>().miss_ns = total / double(rounds * m.size());
  state.counters["ns_per_lookup"] = res<I>().miss_ns;
}

template <class I>
void BM_scan(benchmark::State &state) {
  const I &impl = *instance<I>();
  double total = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(impl.scan());
    total += elapsed_ns(t0);
    rounds++;
  }
  res<I>().scan_ns = total / double(rounds * k_keys);
  state.counters["ns_per_key"] = res<I>().scan_ns;
  // Done with this peer; the tree itself is still needed for the image.
  if constexpr (!std::is_same_v<I, art_impl>) instance<I>().reset();
}

double g_image_hit_ns = 0, g_memory_hit_ns = 0, g_image_bytes_per_key = 0;

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

// Search in the mapped image against the same search in memory, alternated
// in each round so that both see the same machine state.
void BM_image_vs_memory(benchmark::State &state) {
  const art_impl &mem = *instance<art_impl>();
  std::string path = "/tmp/art_bench_" + std::to_string(getpid()) + ".img";
  unlink(path.c_str());
  file_serializer_t *w = trel_art_serializer_new(path.c_str(), 1, true);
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
  double ti = 0, tm = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    uintptr_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto &k : keys) found += trel_art_search(&img, u(k), static_cast<int>(k.size())) != nullptr;
    ti += elapsed_ns(t0);
    t0 = std::chrono::steady_clock::now();
    for (auto &k : keys) found += mem.find(k) != 0;
    tm += elapsed_ns(t0);
    rounds++;
    if (found != 2 * keys.size()) state.SkipWithError("image search results differ");
  }
  g_image_hit_ns = ti / double(rounds * keys.size());
  g_memory_hit_ns = tm / double(rounds * keys.size());
  state.counters["image_ns"] = g_image_hit_ns;
  state.counters["memory_ns"] = g_memory_hit_ns;
  state.counters["ratio_image_over_memory"] = g_image_hit_ns / g_memory_hit_ns;
  state.counters["image_bytes_per_key"] = g_image_bytes_per_key;
  trel_art_serializer_destroy(r);
  unlink(path.c_str());
  instance<art_impl>().reset();
}

void BM_summary(benchmark::State &state) {
  for (auto _ : state) {
  }
  const result &a = g_results["art"];
  printf("\nart summary, %zu keys: ns per operation (ratio art/peer; below 1 means art is faster)\n", k_keys);
  printf("%-20s %16s %16s %16s %16s %12s\n", "structure", "insert", "search hit", "search miss",
         "ordered scan", "heap B/key");
  auto cell = [](double v, double art) {
    char b[32];
    snprintf(b, sizeof b, "%.1f (%.2f)", v, art / v);
    return std::string(b);
  };
  for (auto &n : g_order) {
    const result &r = g_results[n];
    printf("%-20s %16s %16s %16s %16s %12.1f\n", n.c_str(), cell(r.insert_ns, a.insert_ns).c_str(),
           cell(r.hit_ns, a.hit_ns).c_str(), cell(r.miss_ns, a.miss_ns).c_str(),
           r.ordered ? cell(r.scan_ns, a.scan_ns).c_str() : "unordered", r.heap_per_key);
  }
  printf("image search %.1f ns, memory search %.1f ns: ratio image/memory %.3f; image %.1f bytes per key\n\n",
         g_image_hit_ns, g_memory_hit_ns, g_image_hit_ns / g_memory_hit_ns, g_image_bytes_per_key);
  fflush(stdout);
}

template <class I>
void register_impl() {
  std::string n = I::name;
  benchmark::RegisterBenchmark(("insert/" + n).c_str(), BM_insert<I>)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("search_hit/" + n).c_str(), BM_hit<I>)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("search_miss/" + n).c_str(), BM_miss<I>)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("scan/" + n).c_str(), BM_scan<I>)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  register_impl<art_impl>();
  benchmark::RegisterBenchmark("search_hit/art_image_vs_memory", BM_image_vs_memory)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  register_impl<map_impl>();
  register_impl<umap_impl>();
#ifdef ART_BENCH_ABSL
  register_impl<btree_impl>();
#endif
#ifdef ART_BENCH_JUDY
  register_impl<judy_impl>();
#endif
#ifdef ART_BENCH_HATTRIE
  register_impl<hat_impl>();
#endif
  benchmark::RegisterBenchmark("summary", BM_summary)->Iterations(1);
  return true;
}();

}  // namespace
