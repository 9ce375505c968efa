// The connection pool both engines use, over a fake connection: what is kept,
// what is closed, what is counted, and what callers are told.
#include "infrastructure/persistence/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/metrics.hpp"

namespace {

using quillmesh::base::Error;
using quillmesh::base::Result;
using quillmesh::infrastructure::persistence::Instruments;
using quillmesh::infrastructure::persistence::Returned;

// Only to keep a broken test from hanging; nothing is timed.
constexpr auto kNoHang = std::chrono::seconds(60);

// Atomic because connections may be opened, checked and closed on several threads at once, all
// adding to the same totals through the pointer each FakeConn holds.
struct Counts {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> checked{0};
};

struct FakeConn {
  FakeConn(int id, Counts* counts) : id(id), counts(counts) {}
  // Destroying the object stands for closing, so whichever path drops a connection is counted
  // here.
  ~FakeConn() { ++counts->closed; }
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  const int id;
  Counts* const counts;
  Returned state = Returned::reusable;  // what the check says when it comes back
  // Stays null until the connection is leased from a pool that has been given instruments.
  const Instruments* instruments = nullptr;
};

using Pool = quillmesh::infrastructure::persistence::Pool<FakeConn>;
using Lease = quillmesh::infrastructure::persistence::Lease<FakeConn>;

// A pool of fake connections numbered 1, 2, ... in the order they open.
struct Fixture {
  // Both callbacks capture this and use the members below. The pool can call them at any time
  // during its life, so those members have to be built before it and outlive it.
  explicit Fixture(size_t maxIdle)
      : pool(
            maxIdle,
            [this]() -> Result<std::unique_ptr<FakeConn>> {
              // Runs outside the mutex: a callback may block at a Gate, and a second opening must
              // still be able to get there.
              if (onOpen) onOpen();
              std::optional<Error> fail;
              {
                std::lock_guard lock(mu);
                // Takes the failure out as it reads it, so one failNext fails exactly one opening
                // and the next goes through.
                fail = std::exchange(failNext, std::nullopt);
              }
              if (fail) return std::unexpected(*fail);
              // The number is taken only on success. After a failed opening the first connection
              // is still number 1.
              return std::make_unique<FakeConn>(++counts.opened, &counts);
            },
            [this](FakeConn& c) {
              ++counts.checked;
              return c.state;
            }) {}

  // Throws instead of asserting, since a function that returns a Lease cannot use ASSERT; gtest
  // reports the exception as a failure of the test.
  Lease acquire() {
    auto lease = pool.Acquire();
    if (!lease) throw std::runtime_error("Acquire failed: " + lease.error().message);
    return std::move(*lease);
  }

  Counts counts;
  std::mutex mu;
  std::optional<Error> failNext;
  std::function<void()> onOpen;  // runs at the start of every opening
  // ~FakeConn writes to counts, so closing the idle connections after counts had gone would touch
  // a dead object.
  Pool pool;                     // last: closed before the rest goes
};

// Opens can be held at a gate until the test lets them through.
class Gate {
 public:
  // Waiting releases the mutex, so other openings can arrive and the test can open the gate
  // meanwhile. Once the gate is open, a late arrival passes straight through.
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kNoHang, [&] { return open_; });
  }
  // False means the time ran out before n openings had arrived.
  bool waitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kNoHang, [&] { return arrived_ >= n; });
  }
  // The gate never shuts again, so one call releases both present and later arrivals.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(Pool, LeaseAndReturnReusesTheConnection) {
  Fixture f(2);
  int first = 0;
  {
    Lease l = f.acquire();
    first = l->id;
    EXPECT_EQ(f.pool.OpenConnections(), 1u);
    EXPECT_EQ(f.pool.IdleConnections(), 0u);
  }
  // The check runs as the lease is destroyed at the end of the scope, before the connection is put
  // on the idle list.
  EXPECT_EQ(f.counts.checked, 1);
  EXPECT_EQ(f.pool.OpenConnections(), 1u);
  EXPECT_EQ(f.pool.IdleConnections(), 1u);
  {
    Lease again = f.acquire();
    EXPECT_EQ(again->id, first);
    EXPECT_EQ((*again).id, first);
    EXPECT_EQ(f.pool.IdleConnections(), 0u);
  }
  EXPECT_EQ(f.counts.opened, 1);
  EXPECT_EQ(f.counts.closed, 0);
}

TEST(Pool, TheLastReturnedIsLeasedFirstAndAMovedLeaseReturnsOnce) {
  Fixture f(2);
  {
    std::vector<Lease> held;
    held.push_back(f.acquire());
    held.push_back(f.acquire());  // the vector moves the first lease
    EXPECT_EQ(f.pool.OpenConnections(), 2u);
    held.pop_back();  // connection 2 back first
  }                   // then connection 1
  // Two checks for two connections: the lease left empty by the vector's move gave nothing back.
  // Connection 1 was returned last, so it is on top of the idle list and goes out first.
  EXPECT_EQ(f.counts.checked, 2);
  EXPECT_EQ(f.pool.IdleConnections(), 2u);
  EXPECT_EQ(f.acquire()->id, 1);
}

TEST(Pool, KeepsAtMostMaxIdleConnections) {
  // The limit is on idle connections, not on leased ones. With maxIdle 2 and five held, all five
  // are open; on return two are kept and 5 - 2 = 3 are closed.
  const struct {
    size_t maxIdle;
    int held;
    size_t idle;
  } cases[] = {{1, 3, 1}, {2, 5, 2}, {2, 1, 1}, {4, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("maxIdle " + std::to_string(c.maxIdle) + ", held " + std::to_string(c.held));
    Fixture f(c.maxIdle);
    {
      std::vector<Lease> held;
      for (int i = 0; i < c.held; ++i) held.push_back(f.acquire());
      EXPECT_EQ(f.pool.OpenConnections(), size_t(c.held));
      EXPECT_EQ(f.pool.IdleConnections(), 0u);
    }
    EXPECT_EQ(f.pool.OpenConnections(), c.idle);
    EXPECT_EQ(f.pool.IdleConnections(), c.idle);
    EXPECT_EQ(f.counts.closed, c.held - int(c.idle));
  }
}

// Connection 1 comes back in each state while connection 2 waits idle.
TEST(Pool, WhatTheCheckSaysOfAReturnedConnection) {
  const struct {
    const char* name;
    Returned state;
    size_t idle;  // after 1 is back
    int closed;
    int next;  // the connection the next lease gets; 3 is a new one
  } cases[] = {
      {"reusable: back to the idle list", Returned::reusable, 2, 0, 1},
      {"spent: closed, the idle one stays", Returned::spent, 1, 1, 2},
      {"lost: closed with every idle one, a new one is opened", Returned::lost, 0, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    // The optional lets reset() give connection 1 back at a chosen point, after connection 2 has
    // become idle.
    std::optional<Lease> one(f.acquire());
    ASSERT_EQ((*one)->id, 1);
    // Connection 1 is still held, so the pool has to open number 2; the temporary lease ends with
    // this statement.
    ASSERT_EQ(f.acquire()->id, 2);  // and back at once
    ASSERT_EQ(f.pool.IdleConnections(), 1u);
    (*one)->state = c.state;
    one.reset();
    EXPECT_EQ(f.pool.IdleConnections(), c.idle);
    EXPECT_EQ(f.pool.OpenConnections(), c.idle);
    EXPECT_EQ(f.counts.closed, c.closed);
    EXPECT_EQ(f.acquire()->id, c.next);
  }
}

TEST(Pool, AFailureToOpenIsTheCallersAndTakesNoPlace) {
  Fixture f(2);
  quillmesh::base::metrics::Counter waits;
  const Instruments instruments{nullptr, &waits};
  f.pool.instrument(&instruments);
  f.failNext = Error("unable to open database file (14)", 14);
  auto failed = f.pool.Acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to open database file (14)");
  EXPECT_EQ(failed.error().sqliteCode, 14);
  EXPECT_EQ(f.pool.OpenConnections(), 0u);
  // The wait is counted for the attempt to open, even though it failed.
  EXPECT_EQ(waits.value(), 1u);
  // The next caller tries again.
  EXPECT_EQ(f.acquire()->id, 1);
  EXPECT_EQ(f.pool.OpenConnections(), 1u);
}

TEST(Pool, CountsOpeningsAsWaitsAndInstrumentsEveryLease) {
  Fixture f(1);
  quillmesh::base::metrics::Counter waits;
  const Instruments instruments{nullptr, &waits};
  {
    // Opened before instrument() is called. The same connection is leased again below and then
    // carries the pointer, so it is set at each lease and not just at opening.
    Lease before = f.acquire();
    EXPECT_EQ(before->instruments, nullptr);
  }
  f.pool.instrument(&instruments);
  {
    Lease idle = f.acquire();  // from the idle list: no wait
    EXPECT_EQ(idle->instruments, &instruments);
    EXPECT_EQ(waits.value(), 0u);
    Lease opened = f.acquire();  // none idle: a new one opens
    EXPECT_EQ(opened->instruments, &instruments);
    EXPECT_EQ(waits.value(), 1u);
  }
}

TEST(Pool, CloseWhileLeasesAreHeld) {
  Fixture f(2);
  std::optional<Lease> held(f.acquire());
  (void)f.acquire();  // connection 2 waits idle
  f.pool.Close();
  // Close takes the idle connection 2 at once and leaves connection 1, still leased, as the only
  // open one.
  EXPECT_EQ(f.counts.closed, 1);
  EXPECT_EQ(f.pool.IdleConnections(), 0u);
  EXPECT_EQ(f.pool.OpenConnections(), 1u);
  auto after = f.pool.Acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "database is closed");
  // The held one is still checked (SQLite rolls back there), then closed.
  const int checked = f.counts.checked;
  held.reset();
  EXPECT_EQ(f.counts.checked, checked + 1);
  EXPECT_EQ(f.counts.closed, 2);
  EXPECT_EQ(f.pool.OpenConnections(), 0u);
  EXPECT_EQ(f.pool.IdleConnections(), 0u);
  f.pool.Close();  // again: nothing changes
  EXPECT_EQ(f.counts.opened, 2);
}

TEST(Pool, CloseWhileAnotherCallerOpensAConnection) {
  Fixture f(2);
  Gate gate;
  f.onOpen = [&] { gate.arrive(); };
  // Needs a thread of its own, as the opening blocks at the gate until this test opens it. The
  // future is declared after the fixture and the gate because its destructor waits for the task,
  // which uses both.
  auto caller = std::async(std::launch::async, [&] { return f.pool.Acquire(); });
  ASSERT_TRUE(gate.waitArrived(1));
  EXPECT_EQ(f.pool.OpenConnections(), 1u);  // counted while it opens
  f.pool.Close();
  gate.open();
  ASSERT_EQ(caller.wait_for(kNoHang), std::future_status::ready);
  auto got = caller.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "database is closed");
  EXPECT_EQ(f.counts.opened, 1);
  EXPECT_EQ(f.counts.closed, 1);  // the new connection, never leased
  // Close came while the connection was being opened, so the pool drops it on arrival. It was
  // never leased and therefore never goes through the check.
  EXPECT_EQ(f.counts.checked, 0);
  EXPECT_EQ(f.pool.OpenConnections(), 0u);
}

// No caller waits for another's lease: with none idle, each opens its own.
TEST(Pool, CallersOpeningAtOnceEachGetAConnection) {
  Fixture f(1);
  Gate gate;
  f.onOpen = [&] { gate.arrive(); };
  auto a = std::async(std::launch::async, [&] { return f.pool.Acquire(); });
  auto b = std::async(std::launch::async, [&] { return f.pool.Acquire(); });
  // Both callers are inside the opening at the same moment, which could not happen if one had to
  // wait for the other. The idle limit of 1 does not hold back the second.
  ASSERT_TRUE(gate.waitArrived(2));
  EXPECT_EQ(f.pool.OpenConnections(), 2u);
  gate.open();
  ASSERT_EQ(a.wait_for(kNoHang), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kNoHang), std::future_status::ready);
  {
    auto la = a.get();
    auto lb = b.get();
    ASSERT_TRUE(la && lb);
    EXPECT_NE((*la)->id, (*lb)->id);
  }
  // Both leases are back: one connection fills the single idle place and the other is closed.
  EXPECT_EQ(f.pool.OpenConnections(), 1u);
  EXPECT_EQ(f.counts.closed, 1);
}

TEST(Pool, ManyThreadsLeaveTheCountsConsistent) {
  Fixture f(2);
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto lease = f.pool.Acquire();
        ASSERT_TRUE(lease);
        // Adding t shifts the rounds, so the threads do not all mark at the same i: thread 0 marks
        // spent at 0, 97, 194, thread 1 at 96, 193. Where both conditions hold, as at i + t = 0,
        // lost replaces spent. A marked connection is closed on return, so the mark does not reach
        // a later lease.
        if ((i + t) % 97 == 0) (*lease)->state = Returned::spent;
        if ((i + t) % 389 == 0) (*lease)->state = Returned::lost;
      }
    });
  }
  // The totals settle only when every thread has ended and its last lease is back.
  for (auto& t : threads) t.join();
  // One check for each lease, 4 * 2000 = 8000, whatever state the connection came back in.
  EXPECT_EQ(f.counts.checked, kThreads * kRounds);
  EXPECT_LE(f.pool.IdleConnections(), 2u);
  EXPECT_EQ(f.pool.OpenConnections(), f.pool.IdleConnections());
  // The pool's own count must agree with what the connections counted themselves: those opened and
  // not yet closed are exactly the idle ones.
  EXPECT_EQ(size_t(f.counts.opened - f.counts.closed), f.pool.OpenConnections());
}

}  // namespace
