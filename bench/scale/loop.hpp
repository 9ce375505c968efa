// One thread's event loop on epoll (level-triggered), with timers and a
// line-oriented control channel on standard input. The load processes of
// this tool hold up to about 19,000 sockets each, so a connection costs one
// registration and one small object, nothing more.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace scale {

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the
// machine, so that the scripts can line up the times several processes print.
int64_t monotonicNanos(Clock::time_point t = Clock::now());

struct Watcher {
  virtual ~Watcher() = default;
  virtual void onEvents(uint32_t events) = 0;
};

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool add(int fd, uint32_t events, Watcher* w);
  void modify(int fd, uint32_t events, Watcher* w);
  void remove(int fd);

  void at(Clock::time_point when, std::function<void()> fn);
  void after(Clock::duration d, std::function<void()> fn) { at(Clock::now() + d, std::move(fn)); }

  // Lines read from standard input go to fn, without the newline. The end
  // of input arrives as the line "exit": the script that drove us is gone.
  // Without a pipe on standard input nothing arrives.
  void onCommand(std::function<void(std::string_view)> fn);

  // Runs until stop() or the deadline, whichever comes first.
  void run(Clock::time_point deadline);
  // Runs until done() holds, stop() or the deadline; tells whether done() held.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);
  void stop() { stopped_ = true; }
  void resume() { stopped_ = false; }
  bool stopped() const { return stopped_; }

 private:
  struct Timer {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  struct Control : Watcher {
    Loop* loop = nullptr;
    std::string pending;
    std::function<void(std::string_view)> fn;
    void onEvents(uint32_t events) override;
  };

  void once(Clock::time_point deadline);

  int epfd_;
  bool stopped_ = false;
  uint64_t seq_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  Control control_;
};

}  // namespace scale
