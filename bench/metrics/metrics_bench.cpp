// What counting costs on a request path: a counter add and a histogram
// observation, alone and from several threads at once, next to one shared
// atomic (what the per-thread cells avoid), and the whole of what the HTTP
// middleware adds to a request. Run: build-release/bench/bench_metrics
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "base/metrics.hpp"

namespace {

using namespace quillmesh::base::metrics;

Registry& registry() {
  static Registry r;
  return r;
}

void counterInc(benchmark::State& state) {
  static Counter& c = registry().counter("bench_total", "Bench.");
  for (auto _ : state) c.inc();
}
BENCHMARK(counterInc)->ThreadRange(1, 4)->UseRealTime();

void sharedAtomicInc(benchmark::State& state) {
  alignas(64) static std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(sharedAtomicInc)->ThreadRange(1, 4)->UseRealTime();

void histogramObserve(benchmark::State& state) {
  static Histogram& h = registry().histogram("bench_seconds", "Bench.", latencyBuckets());
  std::chrono::nanoseconds d(120'000);
  for (auto _ : state) h.observe(d);
}
BENCHMARK(histogramObserve)->ThreadRange(1, 4)->UseRealTime();

// Two clock reads, a status-class counter and the duration histogram.
void perRequest(benchmark::State& state) {
  static Counter& c = registry().counter("bench_req_total", "Bench.", {{"route", "/health"}, {"status", "2xx"}});
  static Histogram& h = registry().histogram("bench_req_seconds", "Bench.", latencyBuckets(), {{"route", "/health"}});
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    c.inc();
    h.observe(std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(perRequest)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
