#pragma once
// What both storage engines count for the metrics listener: how long each
// statement takes, and how often a statement found no idle pooled
// connection and waited for a new one to open.
#include <chrono>

#include "base/metrics.hpp"

namespace quillmesh::infrastructure::persistence {

struct Instruments {
  base::metrics::Histogram* statements = nullptr;
  base::metrics::Counter* poolWaits = nullptr;
};

// Registers both figures.
inline Instruments RegisterInstruments(base::metrics::Registry& r) {
  return {&r.histogram("quillmesh_db_statement_duration_seconds",
                       "Time to run one database statement, reading its rows included.",
                       base::metrics::latencyBuckets()),
          &r.counter("quillmesh_db_pool_waits_total",
                     "Statements that found no idle pooled connection and waited for a new one to open.")};
}

// Times the statement run during its life into m's histogram, if any.
class StatementTimer {
 public:
  explicit StatementTimer(const Instruments* m) : histogram_(m ? m->statements : nullptr) {
    if (histogram_) start_ = std::chrono::steady_clock::now();
  }
  ~StatementTimer() {
    if (histogram_) histogram_->observe(std::chrono::steady_clock::now() - start_);
  }
  StatementTimer(const StatementTimer&) = delete;
  StatementTimer& operator=(const StatementTimer&) = delete;

 private:
  base::metrics::Histogram* histogram_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace quillmesh::infrastructure::persistence
