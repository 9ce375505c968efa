#pragma once
// A small metrics registry and its text for Prometheus (exposition format
// 0.0.4). Counters, gauges and histograms are registered at start-up with
// label values fixed then; updating one afterwards is a relaxed atomic
// operation on a cell of the calling thread's own, so the request paths
// never take a lock and threads counting the same thing do not fight over
// one cache line. Registration and rendering take the registry's lock; they
// happen at start-up and once per scrape. Any thread may call any method.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmesh::base::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Cells per metric. A thread always counts into the same cell; readers add
// the cells up.
inline constexpr std::size_t kCells = 16;
// The cell of the calling thread.
std::size_t threadCell();

// A monotonically increasing count.
class Counter {
 public:
  void inc(uint64_t n = 1) { cells_[threadCell()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, kCells> cells_{};
};

// A value that goes up and down (things open now). Changed on events that
// are rare next to requests, so one atomic does.
class Gauge {
 public:
  void add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n) { v_.fetch_sub(n, std::memory_order_relaxed); }
  void set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<int64_t> v_{0};
};

// Durations in buckets with upper bounds in seconds; +Inf is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> boundsSeconds);
  void observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> boundNanos_;
  std::size_t stride_;  // atomics per cell: the buckets and the sum, cache-line rounded
  std::unique_ptr<std::atomic<uint64_t>[]> cells_;
};

// Bounds for request and statement durations: 0.5 ms to 10 s.
std::vector<double> latencyBuckets();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The metric of that name and labels, created on first use. A name used
  // with another type or help text throws std::logic_error (a programming
  // error found at start-up).
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> boundsSeconds,
                       Labels labels = {});
  // Values read when scraped, for figures kept elsewhere.
  void counterFn(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});
  void gaugeFn(std::string_view name, std::string_view help, std::function<double()> read, Labels labels = {});

  // Every metric in the text format, families in registration order.
  std::string render() const;

  struct Family;

 private:
  Family& family(std::string_view name, std::string_view help, std::string_view type);
  void functionSeries(std::string_view name, std::string_view help, std::string_view type,
                      std::function<double()> read, Labels labels);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The content type of render()'s text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Registers the process figures under the names client libraries use:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds.
void addProcessMetrics(Registry& registry);

// A number as the text format writes it: integers without a fraction,
// others in the shortest form that reads back the same, and NaN, +Inf, -Inf.
std::string formatValue(double v);

}  // namespace quillmesh::base::metrics
