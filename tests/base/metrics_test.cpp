/*
 * Fixes the text a metrics Registry renders, the mistakes it refuses at registration, and the
 * totals it reports when many threads count at once. The usual path is to register a series, keep
 * the returned reference, update through it and read back with render(), value() or snapshot().
 * Each Registry is local to its test, so no counts carry over from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/metrics.hpp"

using namespace quillmesh::base::metrics;
using namespace std::chrono_literals;

// Families come out in the order they were registered, and both app_requests_total series share
// one HELP and TYPE header.
TEST(Metrics, TextOfEachKind) {
  Registry r;
  auto& ok = r.counter("app_requests_total", "Requests.", {{"route", "/a"}, {"status", "2xx"}});
  auto& bad = r.counter("app_requests_total", "Requests.", {{"route", "/a"}, {"status", "4xx"}});
  auto& open = r.gauge("app_open", "Open now.");
  auto& took = r.histogram("app_seconds", "Durations.", {0.001, 0.5}, {{"route", "/a"}});
  r.gaugeFn("app_ratio", "Read at scrape.", [] { return 0.25; });
  ok.inc();
  ok.inc(4);
  bad.inc();
  open.add(3);
  open.sub(1);
  // Buckets are cumulative: 1ms and the clamped -5ms give 2 under 0.001, 2ms makes 3 under 0.5,
  // and 2s makes 4 under +Inf. The sum is 0.001 + 0.002 + 0 + 2 = 2.003.
  took.observe(1ms);   // on a bound: counts in that bucket
  took.observe(2ms);   // in the next
  took.observe(-5ms);  // a clock step back counts as zero
  took.observe(2s);    // past every bound
  // The same name and labels give back the same series.
  EXPECT_EQ(&r.counter("app_requests_total", "Requests.", {{"route", "/a"}, {"status", "2xx"}}), &ok);

  EXPECT_EQ(r.render(),
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",status=\"2xx\"} 5\n"
            "app_requests_total{route=\"/a\",status=\"4xx\"} 1\n"
            "# HELP app_open Open now.\n"
            "# TYPE app_open gauge\n"
            "app_open 2\n"
            "# HELP app_seconds Durations.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{route=\"/a\",le=\"0.001\"} 2\n"
            "app_seconds_bucket{route=\"/a\",le=\"0.5\"} 3\n"
            "app_seconds_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
            "app_seconds_sum{route=\"/a\"} 2.003\n"
            "app_seconds_count{route=\"/a\"} 4\n"
            "# HELP app_ratio Read at scrape.\n"
            "# TYPE app_ratio gauge\n"
            "app_ratio 0.25\n");
}

TEST(Metrics, EscapesHelpAndLabelValues) {
  Registry r;
  // Help text has its backslashes and newlines escaped but keeps its quotes; in a label value the
  // quote is escaped too, since it would end the value.
  r.counter("x_total", "Line one\nback\\slash \"quoted\"", {{"path", "a\"b\\c\nd"}}).inc();
  EXPECT_EQ(r.render(),
            "# HELP x_total Line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Metrics, MistakesAreRefusedAtRegistration) {
  Registry r;
  // The first two rows of the table clash with this entry.
  r.counter("ok_total", "Help.");
  const struct {
    const char* label;
    std::function<void()> act;
  } cases[] = {
      {"same name, other type", [&] { r.gauge("ok_total", "Help."); }},
      {"same name, other help", [&] { r.counter("ok_total", "Other."); }},
      {"name starting with a digit", [&] { r.counter("9lives", "Help."); }},
      {"name with a dash", [&] { r.counter("a-b", "Help."); }},
      {"label name with a colon", [&] { r.counter("c_total", "Help.", {{"a:b", "v"}}); }},
      {"reserved label name", [&] { r.counter("c_total", "Help.", {{"__name", "v"}}); }},
      {"le on a histogram", [&] { r.histogram("h", "Help.", {1}, {{"le", "1"}}); }},
      {"unordered bounds", [&] { r.histogram("h2", "Help.", {1, 0.5}); }},
      {"repeated bound", [&] { r.histogram("h3", "Help.", {1, 1}); }},
      {"scrape-time value twice", [&] {
         // Asking again for a counter returns the existing series, but a second gaugeFn brings
         // another callback for the same value, so the pair must throw.
         r.gaugeFn("g", "Help.", [] { return 1.0; });
         r.gaugeFn("g", "Help.", [] { return 2.0; });
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.act(), std::logic_error) << c.label;
}

// Whole numbers of ordinary size print without a point, and very small or large values use an
// exponent of at least two digits.
TEST(Metrics, NumberTexts) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-6, "1e-06"},
      {123456789.5, "123456789.5"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.want;
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.counter("n_total", "Help.");
  auto& h = r.histogram("d_seconds", "Help.", {0.001});
  constexpr int kThreads = 24;  // more than there are cells
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.inc();
        h.observe(1us);
      }
    });
  }
  // All threads must finish before the totals are read: 24 times 20000 gives 480000, with no count
  // lost.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), uint64_t{kThreads} * kEach);
  const auto snap = h.snapshot();
  // 1us lies under the only bound, so the first bucket already holds every observation and must
  // equal the last. The sum is 480000 times 1e-6, or 0.48 seconds.
  EXPECT_EQ(snap.cumulative.front(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(snap.cumulative.back(), uint64_t{kThreads} * kEach);
  EXPECT_DOUBLE_EQ(snap.sumSeconds, kThreads * kEach * 1e-6);
}

TEST(Metrics, ProcessFiguresUnderTheirUsualNames) {
  Registry r;
  addProcessMetrics(r);
  const std::string text = r.render();
  // The leading newline ties each match to the start of a sample line, so a name inside a HELP or
  // TYPE line does not count.
  for (const char* line : {"\nprocess_cpu_seconds_total ", "\nprocess_resident_memory_bytes ",
                           "\nprocess_virtual_memory_bytes ", "\nprocess_open_fds ", "\nprocess_max_fds ",
                           "\nprocess_start_time_seconds "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // The start lies between boot and now: not a count of ticks, not zero.
  const auto at = text.find("\nprocess_start_time_seconds ");
  // 28 is the length of the searched text with its newline and space, so stod starts at the
  // number; the 31 below works the same way.
  const double start = std::stod(text.substr(at + 28));
  const double now = static_cast<double>(std::chrono::system_clock::now().time_since_epoch() / 1s);
  EXPECT_GT(start, now - 30 * 24 * 3600.0);
  // now is cut to whole seconds, so a start within the same second may lie just above it.
  EXPECT_LE(start, now + 1);
  const auto rss = text.find("\nprocess_resident_memory_bytes ");
  // A figure left in pages or kilobytes would fall short of a million for a small test process.
  EXPECT_GT(std::stod(text.substr(rss + 31)), 1e6);
}
