// What the server spends on one relayed message outside the network: parse,
// decode, re-encode with the sender's id. Run: build-release/bench/bench_codec
#include <benchmark/benchmark.h>

#include <string>

#include "interfaces/rest/dto/requests/signalling.hpp"
#include "interfaces/rest/dto/responses/signalling.hpp"

namespace {

using namespace quillmesh;
namespace req = interfaces::rest::dto::requests;
namespace resp = interfaces::rest::dto::responses;

// An offer like the load tool's (1.5 KB of plain text) or like a browser's
// (SDP lines ending in \r\n, escaped on the wire).
std::string offer(bool browserLike) {
  std::string sdp;
  while (sdp.size() < 1500) sdp += browserLike ? "a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host\\r\\n" : "xxxxxxxxxx";
  return R"({"type":"offer","room_id":"8c6f5b52-8d0e-4bb4-9a4e-3f1f1c7d2b10","target_id":"0b9f2c4e-6a51-4d8e-9c33-)"
         R"(5e2a7d1f0c88","data":{"sdp":{"type":"offer","sdp":")" +
         sdp + R"("}}})";
}

void relayOnce(benchmark::State& state) {
  const std::string text = offer(state.range(0) != 0);
  const std::string sender = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
  for (auto _ : state) {
    req::MessageHeader header;
    req::DecodeHeader(text, header);
    req::OfferMessage in;
    req::DecodeOffer(text, in);
    std::string out = resp::Encode(resp::Relayed(std::move(in), sender));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(relayOnce)->Arg(0)->Arg(1)->ArgName("browserLike");

}  // namespace

BENCHMARK_MAIN();
