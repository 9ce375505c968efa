/*
 * Keeps counters, gauges and latency histograms and renders them as Prometheus text. Registration
 * runs under the registry's mutex and hands back references; updates to counters and histograms
 * then go to per-thread cells with relaxed atomics and take no lock. A scrape through render adds
 * the cells up, so recording stays cheap and reading does the work. Function series hold a
 * callback instead of a stored value, which is how the process figures at the end are read afresh
 * from the kernel.
 */
#include "base/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace quillmesh::base::metrics {

// Threads get cells in turn on their first call and keep them for life. Once more than kCells
// threads have asked, the numbers wrap and cells are shared, so updates must stay atomic.
std::size_t threadCell() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t cell = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return cell;
}

// The cells are read one after another while writers go on, so the sum may miss increments made
// during the loop; a later read picks them up.
uint64_t Counter::value() const {
  uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

// ---------------------------------------------------------------------------

Histogram::Histogram(std::vector<double> boundsSeconds) : bounds_(std::move(boundsSeconds)) {
  // is_sorted accepts equal neighbours, so adjacent_find is needed to refuse duplicates. An empty
  // list passes and leaves only the +Inf bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    throw std::logic_error("histogram bounds must be strictly increasing");
  // The bounds are kept twice: as seconds for the output and as whole nanoseconds for observe,
  // which then compares integers. 0.0025 becomes 2500000.
  for (const double b : bounds_) boundNanos_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  // Buckets, +Inf and the sum in nanoseconds, padded to whole cache lines.
  constexpr std::size_t perLine = 64 / sizeof(std::atomic<uint64_t>);
  // Rounds up to a multiple of perLine. With 8-byte atomics, 3 bounds need 5 slots and take 8,
  // while the 14 of latencyBuckets need exactly 16.
  stride_ = (bounds_.size() + 2 + perLine - 1) / perLine * perLine;
  cells_ = std::make_unique<std::atomic<uint64_t>[]>(stride_ * kCells);
}

void Histogram::observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned below, it would add a huge number to the
  // sum.
  const int64_t n = std::max<int64_t>(0, d.count());
  // Bounds are inclusive upper limits: with latencyBuckets, exactly 1 ms lands in the 0.001 bucket
  // and 1.5 ms in the 0.0025 one. Past the last bound, bucket equals the number of bounds, which
  // is the +Inf slot.
  std::size_t bucket = 0;
  while (bucket < boundNanos_.size() && n > boundNanos_[bucket]) ++bucket;
  std::atomic<uint64_t>* cell = &cells_[threadCell() * stride_];
  cell[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum sits right after the +Inf slot. It is a separate atomic step from the count, so a
  // snapshot taken in between can see one without the other.
  cell[bounds_.size() + 1].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::vector<uint64_t> counts(bounds_.size() + 1, 0);
  uint64_t sumNanos = 0;
  for (std::size_t c = 0; c < kCells; ++c) {
    const std::atomic<uint64_t>* cell = &cells_[c * stride_];
    for (std::size_t b = 0; b < counts.size(); ++b) counts[b] += cell[b].load(std::memory_order_relaxed);
    sumNanos += cell[bounds_.size() + 1].load(std::memory_order_relaxed);
  }
  // Slots hold the count of their own bucket alone; the output format wants running totals. Counts
  // 2, 0, 3 become 2, 2, 5, and the last is the number of observations.
  uint64_t running = 0;
  for (const uint64_t n : counts) s.cumulative.push_back(running += n);
  s.sumSeconds = static_cast<double>(sumNanos) / 1e9;
  return s;
}

std::vector<double> latencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// ---------------------------------------------------------------------------

namespace {

// A digit may not come first. Colons are allowed in metric names but not in label names, hence the
// flag.
bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || (colonAllowed && ch == ':');
    const bool digit = ch >= '0' && ch <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Help text escapes backslash and newline only; label values stand inside double quotes, so those
// are escaped as well.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char ch : text) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (quotes && ch == '"') out += "\\\"";
    else out.push_back(ch);
  }
}

// {a="x",b="y"} with an optional extra pair last; nothing when empty.
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  auto pair = [&](std::string_view name, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out.push_back('"');
  };
  for (const auto& [name, value] : labels) pair(name, value);
  if (!extraName.empty()) pair(extraName, extraValue);
  out.push_back('}');
}

}  // namespace

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Below 2^53 a double holds every integer exactly, so whole values print as plain digits without
  // an exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9.007199254740992e15) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, end);
  }
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, so 0.0005 comes out as "5e-04" and 0.0025 as "0.0025".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// One metric name with its help and type, and a series for each distinct label set. Stored metrics
// sit behind unique_ptr, so references handed to callers survive growth of the series vector.
struct Registry::Family {
  std::string name, help, type;
  struct Series {
    Labels labels;
    std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
                 std::function<double()>>
        metric;
  };
  std::vector<Series> series;

  Series* find(const Labels& labels) {
    for (auto& s : series)
      if (s.labels == labels) return &s;
    return nullptr;
  }
};

// Defined here, where Family is complete, because destroying the families needs its full
// definition.
Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or creates the family; callers hold mu_. The same name may be registered again for further
// label sets, but only with identical type and help, since render prints those once per family.
Registry::Family& Registry::family(std::string_view name, std::string_view help, std::string_view type) {
  if (!validName(name, true)) throw std::logic_error("bad metric name: " + std::string(name));
  for (auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type || f->help != help)
      throw std::logic_error("metric " + std::string(name) + " registered twice in different forms");
    return *f;
  }
  families_.push_back(std::make_unique<Family>(Family{std::string(name), std::string(help), std::string(type), {}}));
  return *families_.back();
}

namespace {

// "le" is barred on histograms because render adds that label to each bucket itself. Names
// starting with two underscores are reserved by Prometheus for internal use.
void checkLabels(const Labels& labels, bool histogram) {
  for (const auto& [name, value] : labels) {
    if (!validName(name, false) || name.starts_with("__") || (histogram && name == "le"))
      throw std::logic_error("bad label name: " + name);
  }
}

template <class M, class... A>
M& seriesOf(Registry::Family& f, Labels labels, A&&... args) {
  // Registering the same name and labels again returns the existing metric, so separate callers
  // share it. Constructor arguments are then ignored: a histogram keeps its first bounds. A
  // function series under the same labels holds another variant type and throws.
  if (auto* s = f.find(labels)) {
    if (auto* m = std::get_if<std::unique_ptr<M>>(&s->metric)) return **m;
    throw std::logic_error("metric " + f.name + " registered twice in different forms");
  }
  auto m = std::make_unique<M>(std::forward<A>(args)...);
  // Taken before m is moved into the series; the object itself stays where it is on the heap.
  M& ref = *m;
  f.series.push_back({std::move(labels), std::move(m)});
  return ref;
}

}  // namespace

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels) {
  checkLabels(labels, false);
  std::lock_guard lock(mu_);
  return seriesOf<Counter>(family(name, help, "counter"), std::move(labels));
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  checkLabels(labels, false);
  std::lock_guard lock(mu_);
  return seriesOf<Gauge>(family(name, help, "gauge"), std::move(labels));
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> boundsSeconds,
                               Labels labels) {
  checkLabels(labels, true);
  std::lock_guard lock(mu_);
  return seriesOf<Histogram>(family(name, help, "histogram"), std::move(labels), std::move(boundsSeconds));
}

void Registry::counterFn(std::string_view name, std::string_view help, std::function<double()> read, Labels labels) {
  functionSeries(name, help, "counter", std::move(read), std::move(labels));
}

void Registry::gaugeFn(std::string_view name, std::string_view help, std::function<double()> read, Labels labels) {
  functionSeries(name, help, "gauge", std::move(read), std::move(labels));
}

void Registry::functionSeries(std::string_view name, std::string_view help, std::string_view type,
                              std::function<double()> read, Labels labels) {
  checkLabels(labels, false);
  std::lock_guard lock(mu_);
  auto& f = family(name, help, type);
  // Unlike stored metrics, a callback cannot be shared with an earlier registration, so a repeat
  // is an error.
  if (f.find(labels)) throw std::logic_error("metric " + f.name + " registered twice");
  f.series.push_back({std::move(labels), std::move(read)});
}

// Callbacks run while mu_ is held, so a slow one holds up registrations and scrapes on other
// threads.
std::string Registry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(4096);
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out.push_back(' ');
    appendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out.push_back(' ');
    out += f->type;
    out.push_back('\n');
    for (const auto& s : f->series) {
      // Writes one line, such as name_bucket{a="x",le="0.5"} 3. An empty le leaves that label out.
      auto sample = [&](std::string_view suffix, const std::string& value, std::string_view le = {}) {
        out += f->name;
        out += suffix;
        appendLabels(out, s.labels, le.empty() ? std::string_view{} : "le", le);
        out.push_back(' ');
        out += value;
        out.push_back('\n');
      };
      if (auto* c = std::get_if<std::unique_ptr<Counter>>(&s.metric)) {
        sample("", std::to_string((*c)->value()));
      } else if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&s.metric)) {
        sample("", std::to_string((*g)->value()));
      } else if (auto* h = std::get_if<std::unique_ptr<Histogram>>(&s.metric)) {
        // One snapshot serves all the lines below, so the +Inf bucket and _count agree even while
        // observations continue.
        const auto snap = (*h)->snapshot();
        const auto& bounds = (*h)->bounds();
        for (std::size_t i = 0; i < bounds.size(); ++i)
          sample("_bucket", std::to_string(snap.cumulative[i]), formatValue(bounds[i]));
        sample("_bucket", std::to_string(snap.cumulative.back()), "+Inf");
        sample("_sum", formatValue(snap.sumSeconds));
        sample("_count", std::to_string(snap.cumulative.back()));
      } else {
        sample("", formatValue(std::get<std::function<double()>>(s.metric)()));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Process figures, from the kernel at each scrape.

namespace {

double cpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Field i (0: total program size, 1: resident set) of /proc/self/statm, in bytes.
double statmBytes(int field) {
  // If the file cannot be read the values stay 0. The kernel counts in pages: 500 pages of 4096
  // bytes give 2048000.
  std::ifstream in("/proc/self/statm");
  uint64_t v[2] = {0, 0};
  in >> v[0] >> v[1];
  return static_cast<double>(v[field]) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (const dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are named after descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory being read
}

double maxFds() {
  rlimit r{};
  // No limit is reported as 0, the same as a failed call.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(r.rlim_cur);
}

// Boot time plus the process's start in clock ticks after boot; the
// registration time when the kernel's files cannot be read.
double startTimeSeconds() {
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::ifstream bootFile("/proc/stat");
  std::string line;
  double boot = 0;
  while (std::getline(bootFile, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last ")". Adding 2 steps over it and the blank after it.
  const auto close = stat.rfind(')');
  if (boot > 0 && close != std::string::npos) {
    // After the command's closing parenthesis: state is field 3, starttime field 22.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      // Ticks divided by ticks per second, added to boot time: boot at 1700000000 and 5000 ticks
      // at 100 per second give 1700000050.
      if (i == 22) return boot + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

}  // namespace

void addProcessMetrics(Registry& registry) {
  registry.counterFn("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpuSeconds);
  registry.gaugeFn("process_resident_memory_bytes", "Resident memory size in bytes.", [] { return statmBytes(1); });
  registry.gaugeFn("process_virtual_memory_bytes", "Virtual memory size in bytes.", [] { return statmBytes(0); });
  registry.gaugeFn("process_open_fds", "Number of open file descriptors.", openFds);
  registry.gaugeFn("process_max_fds", "Maximum number of open file descriptors.", maxFds);
  // Read once and captured, so scrapes report the same value even when it is the fallback to the
  // current time.
  const double start = startTimeSeconds();
  registry.gaugeFn("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                   [start] { return start; });
}

}  // namespace quillmesh::base::metrics
