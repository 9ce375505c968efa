// What decoding costs per byte for hostile shapes: a sign-in body and a
// signalling message of about 1 MiB each, built to be as expensive as
// possible for a reader (a million tiny elements, nesting at the limit, many
// keys, one long string, many escapes). Each row reports the CPU time per MiB.
// Run: build-release/bench/bench_decode
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "interfaces/rest/dto/requests/auth.hpp"
#include "interfaces/rest/dto/requests/signalling.hpp"

namespace {

using namespace quillmesh;
namespace req = interfaces::rest::dto::requests;

constexpr std::size_t MiB = 1 << 20;

// Repeats unit inside open ... close until the text is about 1 MiB.
std::string fill(std::string_view open, std::string_view unit, std::string_view sep, std::string_view close) {
  std::string s(open);
  bool first = true;
  while (s.size() + unit.size() + close.size() < MiB) {
    if (!first) s += sep;
    s += unit;
    first = false;
  }
  s += close;
  return s;
}

// Arrays nested as deep as the reader accepts, given how many levels
// enclose the value.
std::string nestedToLimit(int enclosing) {
  const auto levels = static_cast<std::size_t>(10000 - enclosing - 1);
  return fill("[", std::string(levels, '[') + std::string(levels, ']'), ",", "]");
}

struct Shape {
  const char* name;
  std::string value;
};

// The shapes, for a value enclosed in that many containers.
std::vector<Shape> shapes(int enclosing) {
  return {
      {"tinyElements", fill("[", "0", ",", "]")},
      {"emptyArrays", fill("[", "[]", ",", "]")},
      {"smallObjects", fill("[", R"({"a":0})", ",", "]")},
      {"nestingAtLimit", nestedToLimit(enclosing)},
      {"manyKeys", fill("{", R"("k":0)", ",", "}")},
      {"manyKeptKeys", fill("{", R"("Username":"u")", ",", "}")},
      {"longString", "\"" + std::string(MiB - 2, 'x') + "\""},
      {"manyEscapes", fill("\"", R"(\u00e9\n)", "", "\"")},
      {"badUTF8", fill("\"", "\xff", "", "\"")},
  };
}

constexpr int shapeCount = 9;

void report(benchmark::State& state, std::size_t size) {
  // CPU time per MiB: an inverted rate, printed as a duration.
  state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(size) / MiB,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The sign-in body: the shape as the whole body, and as the value of the
// username field when it is a string, of an unknown field otherwise.
void credentials(benchmark::State& state) {
  const Shape shape = shapes(static_cast<int>(state.range(1)))[static_cast<std::size_t>(state.range(0))];
  const bool isString = shape.value.front() == '"';
  const std::string body = state.range(1) == 0 ? shape.value
                           : isString           ? R"({"username":)" + shape.value + "}"
                                                : R"({"username":"u","x":)" + shape.value + "}";
  state.SetLabel(std::string(shape.name) + (state.range(1) == 0 ? " as body" : " in a field"));
  for (auto _ : state) {
    auto params = req::DecodeCredentials(body);
    benchmark::DoNotOptimize(params);
  }
  report(state, body.size());
}

// A signalling message: the header, then the record its type asks for.
void signalling(benchmark::State& state) {
  const Shape shape = shapes(2)[static_cast<std::size_t>(state.range(0))];
  const bool isString = shape.value.front() == '"';
  const std::string text =
      isString ? R"({"type":"offer","target_id":"B","data":{"sdp":{"type":"offer","sdp":)" + shape.value + "}}}"
               : R"({"type":"offer","target_id":"B","data":{"sdp":{"type":"offer"},"x":)" + shape.value + "}}";
  state.SetLabel(shape.name);
  for (auto _ : state) {
    req::MessageHeader header;
    req::DecodeHeader(text, header);
    req::OfferMessage in;
    req::DecodeOffer(text, in);
    benchmark::DoNotOptimize(in);
  }
  report(state, text.size());
}

void shapeArgs(benchmark::internal::Benchmark* b, bool bothPlacements) {
  for (int i = 0; i < shapeCount; ++i) {
    b->Args({i, 0});
    if (bothPlacements) b->Args({i, 1});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(credentials)->Apply([](auto* b) { shapeArgs(b, true); });
BENCHMARK(signalling)->Apply([](auto* b) { shapeArgs(b, false); });

}  // namespace

BENCHMARK_MAIN();
