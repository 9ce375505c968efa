// Token validation (cache hit, miss) and token issue, plus one Argon2id
// computation with the stored-string settings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jwt/jws.hpp"
#include "jwt/token_manager.hpp"
#include "usecase/user/password.hpp"

namespace {

using namespace quillmesh;

constexpr const char* kSecret = "Bench-Secret-0123456789-abcdefghij";

std::unique_ptr<jwt::TokenManager> manager(bool cache, int64_t cacheSize = 1000) {
  jwt::JWTOptions o = jwt::DefaultJWTOptions();
  o.EnableCache = cache;
  o.CacheSize = cacheSize;
  o.BlacklistCleanInterval = std::chrono::nanoseconds::zero();
  o.AccessTokenExpiry = std::chrono::hours(24);
  return std::move(jwt::NewTokenManager(kSecret, &o).value());
}

// The per-request path: the same token again within the cache TTL.
void BM_ValidateTokenHit(benchmark::State& state) {
  auto tm = manager(true);
  const std::string token = tm->GenerateToken("0b6f2c1e-4d3a-4c2b-9a8e-1f2d3c4b5a69").value();
  for (auto _ : state) benchmark::DoNotOptimize(tm->ValidateToken(token));
}
BENCHMARK(BM_ValidateTokenHit)->ThreadRange(1, 2)->UseRealTime();

// Full validation: base64, JSON, HMAC, time claims; nothing cached.
void BM_ValidateTokenMiss(benchmark::State& state) {
  auto tm = manager(false);
  const std::string token = tm->GenerateToken("0b6f2c1e-4d3a-4c2b-9a8e-1f2d3c4b5a69").value();
  for (auto _ : state) benchmark::DoNotOptimize(tm->ValidateToken(token));
}
BENCHMARK(BM_ValidateTokenMiss);

// Misses that are stored: 5000 distinct tokens through a 1000-entry cache,
// so every call validates, stores, and every 200th store evicts a fifth.
void BM_ValidateTokenMissStored(benchmark::State& state) {
  auto tm = manager(true);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5000; ++i) tokens.push_back(tm->GenerateToken("user-" + std::to_string(i)).value());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tm->ValidateToken(tokens[i]));
    i = (i + 1) % tokens.size();
  }
}
BENCHMARK(BM_ValidateTokenMissStored);

// A forged token (wrong signature) whose payload is a claim array as large
// as the length limit lets it be: the worst a client can make one
// validation cost. range(0): the token's length in bytes.
void BM_ValidateTokenForged(benchmark::State& state) {
  auto tm = manager(false);
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  std::string claims = R"({"sub":"u","aud":[)";
  while (claims.size() * 4 / 3 + 100 < length) claims += "0,";
  claims += "0]}";
  std::string token = jwt::jws::base64urlEncode(R"({"alg":"HS256"})") + "." + jwt::jws::base64urlEncode(claims) +
                      "." + std::string(43, 'A');
  token.resize(std::min(token.size(), length), 'A');
  for (auto _ : state) benchmark::DoNotOptimize(tm->ValidateToken(token));
  state.SetLabel(std::to_string(token.size()) + " bytes");
}
BENCHMARK(BM_ValidateTokenForged)->Arg(4096)->Arg(1 << 20);

void BM_GenerateToken(benchmark::State& state) {
  auto tm = manager(true);
  for (auto _ : state) benchmark::DoNotOptimize(tm->GenerateToken("0b6f2c1e-4d3a-4c2b-9a8e-1f2d3c4b5a69"));
}
BENCHMARK(BM_GenerateToken);

void BM_HashPasswordArgon2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(usecase::user::hashPasswordArgon2("password"));
}
BENCHMARK(BM_HashPasswordArgon2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
