#pragma once
// Argon2id password strings: "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<tag>",
// salt and tag in standard base64 without padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/line.hpp"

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
// at once, hashing or waiting for a slot.
class HashLine : public base::Line {
 public:
  // A hash takes about 0.4 s on a slot; eight waiting per slot answer the
  // last in line within about four seconds.
  static constexpr std::size_t waitingPerSlot = 8;
  static std::size_t defaultCapacity() { return hashSlots() * (1 + waitingPerSlot); }

  explicit HashLine(std::size_t capacity = defaultCapacity()) : Line(capacity) {}
};

}  // namespace quillmesh::usecase::user
