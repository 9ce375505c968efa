#pragma once
// Argon2id password strings: "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<tag>",
// salt and tag in standard base64 without padding.
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quillmesh::usecase::user
