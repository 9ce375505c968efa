#include "usecase/user/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace quillmesh::usecase::user {

namespace {

template <class T>
base::Status parseUnsigned(std::string_view text, T& out) {
  T v{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) {
    return base::fail("parsing " + base::quote(text) + ": value out of range");
  }
  // from_chars accepts no sign, which is what a decimal unsigned reader wants.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return base::fail("parsing " + base::quote(text) + ": invalid syntax");
  }
  out = v;
  return {};
}

// Each computation holds 64 MiB and p worker threads; an unbounded number at
// once can exhaust memory, so callers beyond the core count wait in line.
std::counting_semaphore<>& computeSlots() {
  static std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(hashSlots()));
  return slots;
}

// The 64 MiB a computation works in. Mapping it afresh for every hash and
// unmapping it after cost about 16,000 page faults per hash, a third of a
// sign-in's CPU, so each area stays mapped once made and the next hash
// reuses it. There are never more areas than hashes run at once (the slots
// above), so at rest the process holds at most hashSlots() x 64 MiB. The
// library wipes an area before handing it back, so no password-derived bytes
// rest in it between hashes.
class WorkAreas {
 public:
  static constexpr std::size_t bytes = std::size_t{argonMemory} * 1024;

  static WorkAreas& instance() {
    static WorkAreas areas;
    return areas;
  }

  // An area for the caller's hash, or nullptr when none could be mapped (the
  // hash then allocates its own). Called only while holding a compute slot.
  uint8_t* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        uint8_t* area = free_.back();
        free_.pop_back();
        return area;
      }
    }
    uint8_t* area = map();
    if (area) {
      std::lock_guard lock(mutex_);
      ++mapped_;
    }
    return area;
  }

  void giveBack(uint8_t* area) {
    if (!area) return;
    std::lock_guard lock(mutex_);
    free_.push_back(area);  // last in, first out: a lone caller keeps touching one area
  }

  std::size_t mapped() {
    std::lock_guard lock(mutex_);
    return mapped_;
  }

 private:
  // Aligned to 2 MiB and marked for huge pages where the kernel offers them,
  // so even the first hash of an area faults a few dozen times, not thousands.
  static uint8_t* map() {
    constexpr std::size_t huge = std::size_t{2} << 20;
    void* raw = mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + huge - 1) & ~(huge - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = start + bytes + huge - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(aligned);
  }

  std::mutex mutex_;
  std::vector<uint8_t*> free_;
  std::size_t mapped_ = 0;
};

// The library's allocation callbacks carry no context; they run on the thread
// that called argon2_ctx, which sets the area it holds here first.
thread_local uint8_t* heldArea = nullptr;

int allocateWorkArea(uint8_t** memory, std::size_t size) {
  // Stored strings with a larger m than ours do not fit: such a hash gets
  // memory of its own, as before.
  *memory = heldArea && size <= WorkAreas::bytes ? heldArea : static_cast<uint8_t*>(std::malloc(size));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void releaseWorkArea(uint8_t* memory, std::size_t) {
  if (memory != heldArea) std::free(memory);
}

base::Status argon2idTag(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p,
                         unsigned char* out, std::size_t outLen) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<uint32_t>(outLen);
  // The library only reads these (no clearing flags are set).
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocateWorkArea;
  ctx.free_cbk = releaseWorkArea;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  auto& slots = computeSlots();
  auto& areas = WorkAreas::instance();
  slots.acquire();
  heldArea = areas.take();
  const int rc = argon2_ctx(&ctx, Argon2_id);
  areas.giveBack(std::exchange(heldArea, nullptr));
  slots.release();
  if (rc != ARGON2_OK) return base::fail(std::string("argon2id: ") + argon2_error_message(rc));
  return {};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::size_t hashSlots() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::size_t hashWorkAreasMapped() { return WorkAreas::instance().mapped(); }

std::string_view dummyPasswordHash() {
  // Fixed salt and tag: both only need the lengths of real ones, so that
  // decoding and comparing cost the same too.
  static const std::string dummy = [] {
    const std::string salt(argonSaltLength, '\x5a');
    const std::string tag(argonKeyLength, '\xa5');
    return "$argon2id$v=19$m=" + std::to_string(argonMemory) + ",t=" + std::to_string(argonTime) +
           ",p=" + std::to_string(argonParallel) + "$" + base::base64Encode(salt, base::Base64Alphabet::Standard) +
           "$" + base::base64Encode(tag, base::Base64Alphabet::Standard);
  }();
  return dummy;
}

base::Result<std::string> hashPasswordArgon2(std::string_view password) {
  if (password.empty()) return base::fail("empty password");
  unsigned char salt[argonSaltLength];
  if (!base::secureRandom(salt, sizeof salt)) return base::fail("secure random source failed");
  unsigned char tag[argonKeyLength];
  if (auto st = argon2idTag(password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt), argonTime,
                            argonMemory, argonParallel, tag, sizeof tag);
      !st) {
    return std::unexpected(st.error());
  }
  std::string out = "$argon2id$v=19$m=" + std::to_string(argonMemory) + ",t=" + std::to_string(argonTime) +
                    ",p=" + std::to_string(argonParallel) + "$";
  out += base::base64Encode(std::string_view(reinterpret_cast<const char*>(salt), sizeof salt), base::Base64Alphabet::Standard);
  out += '$';
  out += base::base64Encode(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag), base::Base64Alphabet::Standard);
  OPENSSL_cleanse(tag, sizeof tag);
  return out;
}

base::Result<bool> verifyPasswordArgon2(std::string_view encodedHash, std::string_view password) {
  if (encodedHash.empty() || password.empty()) return base::fail("empty input");
  const auto parts = split(encodedHash, '$');
  if (parts.size() != 6) return base::fail("invalid argon2 hash format");
  if (parts[1] != "argon2id") return base::fail("unsupported algorithm");
  if (parts[2] != "v=19") return base::fail("unsupported argon2 version");

  uint32_t m = 0, t = 0;
  uint8_t p = 0;
  for (const auto item : split(parts[3], ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return base::fail("invalid params section");
    const auto key = item.substr(0, eq);
    const auto value = item.substr(eq + 1);
    base::Status st;
    if (key == "m") {
      st = parseUnsigned(value, m);
    } else if (key == "t") {
      st = parseUnsigned(value, t);
    } else if (key == "p") {
      st = parseUnsigned(value, p);
    } else {
      return base::fail("unknown param key");
    }
    if (!st) return std::unexpected(st.error());
  }

  auto salt = base::base64Decode(parts[4], base::Base64Alphabet::Standard);
  if (!salt) return std::unexpected(salt.error());
  auto expected = base::base64Decode(parts[5], base::Base64Alphabet::Standard);
  if (!expected) return std::unexpected(expected.error());

  // Zero passes or lanes cannot be computed, and an empty tag would match
  // every password.
  if (t == 0) return base::fail("invalid argon2 parameters: t must be at least 1");
  if (p == 0) return base::fail("invalid argon2 parameters: p must be at least 1");
  if (expected->empty()) return base::fail("invalid argon2 hash: empty tag");
  // Below these the function is not defined (RFC 9106: tag of 4 bytes or
  // more, at least 8p KiB of memory) or the library refuses the salt.
  if (expected->size() < ARGON2_MIN_OUTLEN) return base::fail("invalid argon2 hash: tag shorter than 4 bytes");
  if (m < 8u * p) return base::fail("invalid argon2 parameters: m must be at least 8*p KiB");
  if (salt->size() < ARGON2_MIN_SALT_LENGTH) return base::fail("invalid argon2 hash: salt shorter than 8 bytes");

  std::string computed(expected->size(), '\0');
  if (auto st = argon2idTag(password, *salt, t, m, p, reinterpret_cast<unsigned char*>(computed.data()),
                            computed.size());
      !st) {
    return std::unexpected(st.error());
  }
  const bool match = CRYPTO_memcmp(computed.data(), expected->data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return match;
}

}  // namespace quillmesh::usecase::user
