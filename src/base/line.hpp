#pragma once
// A line of work with a fixed number of places: work that finds it full is
// turned away at once instead of queueing without bound behind work it would
// wait seconds for. Any thread may call any method.
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace quillmesh::base {

class Line {
 public:
  explicit Line(std::size_t capacity) : capacity_(capacity) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // A place in the line, given back when destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept : line_(std::exchange(other.line_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (line_) line_->inside_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class Line;
    explicit Place(Line* line) : line_(line) {}
    Line* line_;
  };

  // A place, or nothing when the line is full.
  std::optional<Place> enter() {
    std::size_t n = inside_.load(std::memory_order_relaxed);
    do {
      if (n >= capacity_) return std::nullopt;
    } while (!inside_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return Place(this);
  }
  std::size_t inside() const { return inside_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::atomic<std::size_t> inside_{0};
  const std::size_t capacity_;
};

}  // namespace quillmesh::base
