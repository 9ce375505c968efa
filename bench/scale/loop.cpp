/*
 * Drives sockets, timers and standard input from one thread. Each round first runs the timers that
 * are due, then waits in epoll until an event, the next timer or the deadline, and hands events to
 * their watchers. Callbacks run inside the round, so a slow one delays everything else.
 */
#include "loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace scale {

int64_t monotonicNanos(Clock::time_point t) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Loop::Loop() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epfd_ < 0) throw std::runtime_error("epoll_create1 failed");
  control_.loop = this;
}

Loop::~Loop() { ::close(epfd_); }

bool Loop::add(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  // The kernel holds this bare pointer, so the watcher must outlive its registration.
  ev.data.ptr = w;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Loop::modify(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void Loop::remove(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

// The sequence number makes timers with equal times run in the order they were added.
void Loop::at(Clock::time_point when, std::function<void()> fn) { timers_.push(Timer{when, seq_++, std::move(fn)}); }

void Loop::onCommand(std::function<void(std::string_view)> fn) {
  control_.fn = std::move(fn);
  const int flags = fcntl(0, F_GETFL);
  if (flags >= 0) fcntl(0, F_SETFL, flags | O_NONBLOCK);
  add(0, EPOLLIN, &control_);  // refused for a file or /dev/null: then no control
}

void Loop::Control::onEvents(uint32_t) {
  char buf[4096];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // At end of input the descriptor stays readable, so leaving it registered would wake every
    // round.
    loop->remove(0);
    if (fn) fn("exit");
    return;
  }
  // A read may end mid-line; the rest waits in pending until its newline arrives.
  pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (fn && !line.empty()) fn(line);
  }
}

void Loop::once(Clock::time_point deadline) {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.top().when <= now) {
    // top() is const, hence the cast. The callback is moved out and popped before it runs because
    // it may add timers and reorder the heap.
    auto fn = std::move(const_cast<Timer&>(timers_.top()).fn);
    timers_.pop();
    fn();
    if (stopped_) return;
  }
  auto wake = deadline;
  if (!timers_.empty() && timers_.top().when < wake) wake = timers_.top().when;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
  // Rounded up, so that a timer due in under a millisecond does not spin.
  const int timeout = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait + 1, 1000));
  epoll_event events[256];
  const int n = epoll_wait(epfd_, events, 256, timeout);
  for (int i = 0; i < n; ++i) static_cast<Watcher*>(events[i].data.ptr)->onEvents(events[i].events);
}

void Loop::run(Clock::time_point deadline) {
  while (!stopped_ && Clock::now() < deadline) once(deadline);
}

bool Loop::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  // The condition is tested first, so one that already holds returns true even after stop().
  while (!done()) {
    if (stopped_ || Clock::now() >= deadline) return false;
    once(deadline);
  }
  return true;
}

}  // namespace scale
