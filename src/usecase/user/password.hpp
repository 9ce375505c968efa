#pragma once
// Argon2id password strings: "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<tag>",
// salt and tag in standard base64 without padding.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quillmesh::usecase::user {

inline constexpr uint32_t argonTime = 3;
inline constexpr uint32_t argonMemory = 64 * 1024;  // KiB
inline constexpr uint8_t argonParallel = 2;
inline constexpr uint32_t argonSaltLength = 16;
inline constexpr uint32_t argonKeyLength = 32;

// Each call computes one Argon2id tag (64 MiB, blocking). At most
// hardware_concurrency computations run at once; further callers wait.
base::Result<std::string> hashPasswordArgon2(std::string_view password);
// true: match; false: mismatch; error: the stored string cannot be used.
base::Result<bool> verifyPasswordArgon2(std::string_view encodedHash, std::string_view password);

// A stored string with the same settings as every hash made above, whose
// password nobody knows. A sign-in for a name that does not exist is checked
// against it, so that it costs as much as one with a wrong password and the
// answer's timing does not tell which names exist.
std::string_view dummyPasswordHash();

// How many hashes run at once: one per core.
std::size_t hashSlots();

// How many 64 MiB work areas the process keeps mapped for hashing: never more
// than hashSlots(), whatever the number of calling threads.
std::size_t hashWorkAreasMapped();

// The line of requests that need a password hash: at most `capacity` of them
// at once, hashing or waiting for a slot. A request that finds the line full
// is turned away at once instead of queueing behind work it would wait
// seconds for. Any thread may call any method.
class HashLine {
 public:
  // A hash takes about 0.4 s on a slot; eight waiting per slot answer the
  // last in line within about four seconds.
  static constexpr std::size_t waitingPerSlot = 8;
  static std::size_t defaultCapacity() { return hashSlots() * (1 + waitingPerSlot); }

  explicit HashLine(std::size_t capacity = defaultCapacity()) : capacity_(capacity) {}
  HashLine(const HashLine&) = delete;
  HashLine& operator=(const HashLine&) = delete;

  // A place in the line, given back when destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept : line_(std::exchange(other.line_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (line_) line_->inside_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class HashLine;
    explicit Place(HashLine* line) : line_(line) {}
    HashLine* line_;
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

}  // namespace quillmesh::usecase::user
