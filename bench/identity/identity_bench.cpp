// Token validation (cache hit, miss) and token issue, plus one Argon2id
// computation with the stored-string settings.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

struct ProcessUsage {
  double cpuMs;
  long minorFaults;
};

ProcessUsage processUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
}

// The CPU of one sign-in's hash, all threads of the process (the library's
// lane threads do most of the work), alternating one hash the way sign-ins
// make it with one through the library's own allocation (a fresh 64 MiB
// mapping each time, as hashes were made before), so that load from
// elsewhere on the machine hits both alike. Counters: CPU ms and minor page
// faults per hash of each, and the ratio reused/fresh.
void BM_SignInHashCpu(benchmark::State& state) {
  const std::string salt(usecase::user::argonSaltLength, 's');
  double reusedMs = 0, freshMs = 0;
  long reusedFaults = 0, freshFaults = 0;
  benchmark::DoNotOptimize(usecase::user::hashPasswordArgon2("warm"));  // maps the area once
  for (auto _ : state) {
    const auto a = processUsage();
    benchmark::DoNotOptimize(usecase::user::hashPasswordArgon2("password"));
    const auto b = processUsage();
    unsigned char tag[usecase::user::argonKeyLength];
    benchmark::DoNotOptimize(argon2id_hash_raw(usecase::user::argonTime, usecase::user::argonMemory,
                                               usecase::user::argonParallel, "password", 8, salt.data(), salt.size(),
                                               tag, sizeof tag));
    const auto c = processUsage();
    reusedMs += b.cpuMs - a.cpuMs;
    freshMs += c.cpuMs - b.cpuMs;
    reusedFaults += b.minorFaults - a.minorFaults;
    freshFaults += c.minorFaults - b.minorFaults;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["reused_cpu_ms"] = reusedMs / n;
  state.counters["fresh_cpu_ms"] = freshMs / n;
  state.counters["reused_faults"] = static_cast<double>(reusedFaults) / n;
  state.counters["fresh_faults"] = static_cast<double>(freshFaults) / n;
  state.counters["ratio"] = freshMs > 0 ? reusedMs / freshMs : 0;
}
BENCHMARK(BM_SignInHashCpu)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
