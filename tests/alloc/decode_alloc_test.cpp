// What decoding a hostile text holds in memory. This binary replaces the
// global allocation functions with counting ones, so it is a test folder of
// its own; the counts are per thread and only taken around the code measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "interfaces/rest/dto/requests/auth.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocatedBytes = 0;

void* allocate(std::size_t n) {
  if (counting) allocatedBytes += n;
  return std::malloc(n == 0 ? 1 : n);
}

void* allocateOrThrow(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Bytes requested from the heap while f runs.
template <class F>
std::size_t bytesAllocatedBy(F&& f) {
  allocatedBytes = 0;
  counting = true;
  f();
  counting = false;
  return allocatedBytes;
}

}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace req = quillmesh::interfaces::rest::dto::requests;

namespace {

// open, then unit repeated with sep between until about bytes long, then close.
std::string repeat(std::string_view open, std::string_view unit, std::string_view sep, std::string_view close,
                   std::size_t bytes) {
  std::string s(open);
  s += unit;
  while (s.size() < bytes) {
    s += sep;
    s += unit;
  }
  s += close;
  return s;
}

}  // namespace

// A member the record does not want costs nothing to hold, whatever its
// shape and size: it is checked and passed over, never built.
TEST(DecodeMemory, SkippedValuesAreNeverBuilt) {
  constexpr std::size_t size = 1 << 20;
  const struct {
    const char* name;
    std::string value;
  } shapes[] = {
      {"tiny elements", repeat("[", "0", ",", "]", size)},
      {"small objects", repeat("[", R"({"a":0})", ",", "]", size)},
      {"many keys", repeat("{", R"("key":[true])", ",", "}", size)},
      {"deep nesting", repeat("[", std::string(9000, '[') + std::string(9000, ']'), ",", "]", size)},
      {"escaped string", repeat("\"", R"(\u00e9\n)", "", "\"", size)},
  };
  for (const auto& s : shapes) {
    const std::string body = R"({"username":"u","x":)" + s.value + R"(,"password":"p"})";
    std::optional<quillmesh::usecase::user::RegisterParams> params;
    EXPECT_LT(bytesAllocatedBy([&] { params = req::DecodeCredentials(body); }), 4096u) << s.name;
    ASSERT_TRUE(params) << s.name;
    EXPECT_EQ(params->Username + params->Password, "up");

    const std::string offer =
        R"({"type":"offer","target_id":"B","x":)" + s.value + R"(,"data":{"sdp":{"type":"offer","sdp":"v"}}})";
    req::MessageHeader header;
    req::OfferMessage in;
    EXPECT_LT(bytesAllocatedBy([&] { EXPECT_TRUE(req::DecodeHeader(offer, header) && req::DecodeOffer(offer, in)); }),
              4096u)
        << s.name;
    EXPECT_EQ(in.Data.SDP.SDP, "v");
  }
}
