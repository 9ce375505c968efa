#pragma once
// Whether this instance should be sent new traffic, for GET /ready and the
// metrics: it is not draining, its database answers, and its room bus is
// connected. A balancer may probe every second on every instance, so the
// database is asked at most about once a second, by one probe at a time on
// the blocking pool; meanwhile the last answer stands. /health and /ping
// never look here: they say the process lives, this says it can serve.
//
// Any thread may call any method; check() runs on an event loop.
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace quillmesh::base::metrics {
class Registry;
}

namespace quillmesh::signalling {
class RoomBus;
}

namespace quillmesh::interfaces::rest::controllers {

class Readiness {
 public:
  // Why the instance is not ready; None when it is.
  enum class Reason { None, Draining, Database, Bus };

  // database: a cheap statement that blocks, run on blocking. The database
  // answered at start-up, so it counts as answering until checked.
  Readiness(std::function<base::Status()> database, boost::asio::thread_pool& blocking, signalling::RoomBus& bus);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The instance is stopping: not ready from now on, whatever else holds.
  void startDraining() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // The answer for a probe: asks the database first when its last answer
  // is more than a second old and nobody is asking already.
  boost::asio::awaitable<Reason> check();
  // Never waits: the answer from what is known now; a stale database answer
  // is refreshed in the background for the next reader.
  Reason now();

  // "draining", "database", "bus"; "" for None.
  static std::string_view name(Reason r);

  // Start-up only: quillmesh_ready and quillmesh_draining, and with a bus
  // shared by several instances quillmesh_bus_connected, read when scraped.
  void instrument(base::metrics::Registry& registry, bool sharedBus);

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::rep ticks() { return Clock::now().time_since_epoch().count(); }

  // Claims the next database check when the last answer is stale and no
  // check is under way.
  bool claimCheck();
  void recordCheck(bool answered);
  Reason combine(bool databaseAnswers);
  bool databaseAnswers() const;

  const std::function<base::Status()> database_;
  boost::asio::thread_pool& blocking_;
  signalling::RoomBus& bus_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> answered_{true};
  std::atomic<Clock::rep> checkedAt_;
  std::atomic<bool> checking_{false};
  std::atomic<Clock::rep> checkStarted_{0};
};

}  // namespace quillmesh::interfaces::rest::controllers
