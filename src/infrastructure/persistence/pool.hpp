#pragma once
// The connection pool both storage engines use: connections are opened on
// demand (there is no upper limit: each blocking thread holds at most one),
// at most maxIdle of them wait in the idle list between leases, and each is
// used by one thread at a time, whoever holds its lease. The engine says how
// to open a connection and what a connection handed back is still good for.
// Every call may block on opening a connection. Thread-safe.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "infrastructure/persistence/instruments.hpp"

namespace quillmesh::infrastructure::persistence {

// What a connection handed back to the pool is still good for.
enum class Returned {
  reusable,  // it may wait in the idle list for the next lease
  spent,     // close it (it is left in a state the next caller must not meet)
  lost,      // close it and the idle ones too: the server went away
};

template <class Conn>
class Pool;

// A connection taken from the pool; gives it back when destroyed.
template <class Conn>
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) pool_->release(std::move(conn_));
  }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  friend class Pool<Conn>;
  Lease(Pool<Conn>* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

  Pool<Conn>* pool_;
  std::unique_ptr<Conn> conn_;
};

// Conn has a public `const Instruments* instruments`, which the pool sets
// with each lease. Connections are closed by destroying them, never while
// the pool's lock is held (closing may talk to the server).
template <class Conn>
class Pool {
 public:
  using Open = std::function<base::Result<std::unique_ptr<Conn>>()>;
  // Called on every connection handed back, before the pool's lock is taken,
  // by the thread that held it.
  using Check = std::function<Returned(Conn&)>;

  Pool(size_t maxIdle, Open open, Check check)
      : maxIdle_(maxIdle), open_(std::move(open)), check_(std::move(check)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently returned idle connection, or else a new one. Fails
  // with the opening's error, or "database is closed" after Close (also when
  // Close came while the new connection was being opened).
  base::Result<Lease<Conn>> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::fail("database is closed");
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        conn->instruments = instruments_;
        return Lease<Conn>(this, std::move(conn));
      }
      ++count_;  // counted while it opens
    }
    if (instruments_ && instruments_->poolWaits) instruments_->poolWaits->inc();
    auto conn = open_();
    if (!conn) {
      std::lock_guard lock(mu_);
      --count_;
      return std::unexpected(std::move(conn.error()));
    }
    (*conn)->instruments = instruments_;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        --count_;
        return base::fail("database is closed");  // conn closes on the way out
      }
    }
    return Lease<Conn>(this, std::move(*conn));
  }

  // Closes idle connections now and leased ones when they come back; later
  // calls of Acquire fail with "database is closed".
  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      count_ -= idle_.size();
      idle.swap(idle_);
    }
  }

  // Leased, idle and being opened.
  size_t OpenConnections() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t IdleConnections() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Start-up only, before concurrent use: statements and pool waits are
  // counted into m from now on.
  void instrument(const Instruments* m) { instruments_ = m; }

 private:
  friend class Lease<Conn>;

  void release(std::unique_ptr<Conn> conn) {
    const Returned state = check_(*conn);
    std::unique_ptr<Conn> discard;
    std::vector<std::unique_ptr<Conn>> stale;
    {
      std::lock_guard lock(mu_);
      if (closed_ || state != Returned::reusable || idle_.size() >= maxIdle_) {
        discard = std::move(conn);
        --count_;
        if (!closed_ && state == Returned::lost) {
          stale.swap(idle_);
          count_ -= stale.size();
        }
      } else {
        idle_.push_back(std::move(conn));
      }
    }
  }

  const size_t maxIdle_;
  const Open open_;
  const Check check_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  size_t count_ = 0;
  bool closed_ = false;
  const Instruments* instruments_ = nullptr;
};

}  // namespace quillmesh::infrastructure::persistence
