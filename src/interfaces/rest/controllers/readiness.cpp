/*
 * Combines the drain flag, a cached database answer and the state of the room bus into one reason
 * for refusing traffic. A probe or a metrics scrape first tries to claim a database check; the one
 * that gets it has it run on the blocking pool, and the others use the stored answer. A claim has
 * to end in recordCheck, or no later check could start and the database would count as down after
 * two seconds.
 */
#include "interfaces/rest/controllers/readiness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/metrics.hpp"
#include "http/blocking.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "signalling/room_bus.hpp"

namespace quillmesh::interfaces::rest::controllers {

namespace {

using namespace std::chrono_literals;

// How long a database answer stands before the next probe asks again.
constexpr auto kFresh = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1s);
// A check still running after this long says the database does not answer
// (a server gone without a reset can hold a connection attempt for minutes).
constexpr auto kCheckLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(2s);

}  // namespace

// Starting checkedAt_ at the present moment makes the initial answer count as fresh, so no check
// runs in the first second.
Readiness::Readiness(std::function<base::Status()> database, boost::asio::thread_pool& blocking,
                     signalling::RoomBus& bus)
    : database_(std::move(database)), blocking_(blocking), bus_(bus), checkedAt_(ticks()) {}

std::string_view Readiness::name(Reason r) {
  switch (r) {
    case Reason::Draining:
      return "draining";
    case Reason::Database:
      return "database";
    case Reason::Bus:
      return "bus";
    case Reason::None:
      break;
  }
  return "";
}

bool Readiness::claimCheck() {
  // Without a database function nothing is claimed and answered_ keeps its initial true. An answer
  // 0.4 s old still stands; one of exactly 1 s is stale.
  if (!database_ || ticks() - checkedAt_.load(std::memory_order_acquire) < kFresh.count()) return false;
  if (checking_.exchange(true, std::memory_order_acq_rel)) return false;
  checkStarted_.store(ticks(), std::memory_order_relaxed);
  return true;
}

void Readiness::recordCheck(bool answered) {
  answered_.store(answered, std::memory_order_relaxed);
  // The claim is given up last, so whoever sees checking_ turn false also sees the new answer and
  // its time. Cleared earlier, it would let a second check start on the old time.
  checkedAt_.store(ticks(), std::memory_order_release);
  checking_.store(false, std::memory_order_release);
}

bool Readiness::databaseAnswers() const {
  // An overdue check outweighs the stored answer, which may still be true from the check before
  // it.
  if (checking_.load(std::memory_order_acquire) &&
      ticks() - checkStarted_.load(std::memory_order_relaxed) > kCheckLimit.count())
    return false;
  return answered_.load(std::memory_order_relaxed);
}

Readiness::Reason Readiness::combine(bool databaseAnswers) {
  if (draining()) return Reason::Draining;
  if (!databaseAnswers) return Reason::Database;
  if (!bus_.available()) return Reason::Bus;
  return Reason::None;
}

boost::asio::awaitable<Readiness::Reason> Readiness::check() {
  if (draining()) co_return Reason::Draining;
  if (claimCheck()) {
    const bool answered = co_await http::offload(blocking_, [this] { return database_().has_value(); });
    recordCheck(answered);
  }
  co_return combine(databaseAnswers());
}

Readiness::Reason Readiness::now() {
  if (!draining() && claimCheck()) {
    // The task uses this object after now() has returned, so the object must outlive the work
    // queued on the pool.
    boost::asio::post(blocking_, [this] { recordCheck(database_().has_value()); });
  }
  return combine(databaseAnswers());
}

void Readiness::instrument(base::metrics::Registry& registry, bool sharedBus) {
  // Reading this gauge calls now(), so a scrape can itself start a database check.
  registry.gaugeFn("quillmesh_ready", "1 when this instance can serve (as GET /ready answers 200), else 0.",
                   [this] { return now() == Reason::None ? 1.0 : 0.0; });
  registry.gaugeFn("quillmesh_draining", "1 from the stop signal on, while the instance drains, else 0.",
                   [this] { return draining() ? 1.0 : 0.0; });
  if (sharedBus) {
    registry.gaugeFn("quillmesh_bus_connected", "1 while the connection to the room bus (Redis) is up, else 0.",
                     [this] { return bus_.available() ? 1.0 : 0.0; });
  }
}

// The readiness probe: a string-keyed map like the health answers, hence the
// sorted keys.
boost::asio::awaitable<void> Controllers::Ready(http::Context& c) {
  const Readiness::Reason why = readiness_ ? co_await readiness_->check() : Readiness::Reason::None;
  if (why == Readiness::Reason::None) {
    c.writeJSON(200, R"({"status":"ready"})");
    co_return;
  }
  c.writeJSON(503, R"({"reason":")" + std::string(Readiness::name(why)) + R"(","status":"not ready"})");
}

}  // namespace quillmesh::interfaces::rest::controllers
