#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "http/request_parser.hpp"

namespace quillmesh::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::uint32_t kLimit = 512;

struct Fed {
  boost::system::error_code ec;  // the first error other than need_more
  bool done = false;
  Request req;
};

// Feeds the pieces as a connection does: what the parser leaves unconsumed
// stays in front of the next piece.
Fed feed(const std::vector<std::string>& pieces, bool eager) {
  RequestParser p;
  p.eager(eager);
  p.header_limit(kLimit);
  p.body_limit(4096);
  std::string pending;
  Fed out;
  for (const auto& piece : pieces) {
    pending += piece;
    while (!pending.empty() && !p.is_done()) {
      boost::system::error_code ec;
      const std::size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        out.ec = ec;
        return out;
      }
      if (used == 0) break;
    }
  }
  out.done = p.is_done();
  out.req = std::move(p.req);
  return out;
}

enum class Shape { LongField, ManyFields, LongTarget };

// A request whose head (start line to the blank line) is exactly `size`
// bytes, followed by a short body.
std::string requestWithHead(Shape shape, std::size_t size) {
  const std::string tail = "Content-Length: 4\r\n\r\n";
  std::string head;
  switch (shape) {
    case Shape::LongField:
      head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: ";
      head.append(size - head.size() - 2 - tail.size(), 'p');
      head += "\r\n";
      break;
    case Shape::ManyFields:
      // Beast takes each complete field as it comes, which is what let a
      // head sent in pieces grow past the limit.
      head = "GET /x HTTP/1.1\r\nHost: h\r\n";
      while (size - head.size() - tail.size() > 31) head += "a: 0123456789\r\n";
      head += "b:" + std::string(size - head.size() - tail.size() - 4, 'q') + "\r\n";
      break;
    case Shape::LongTarget:
      head = "GET /";
      head.append(size - head.size() - 11 - tail.size(), 't');
      head += " HTTP/1.1\r\n";
      break;
  }
  head += tail;
  EXPECT_EQ(head.size(), size);
  return head + "body";
}

std::vector<std::string> whole(const std::string& s) { return {s}; }

std::vector<std::string> byteByByte(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

std::vector<std::string> randomSplits(const std::string& s, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t len = 1 + rng() % 40;
    out.push_back(s.substr(at, len));
    at += len;
  }
  return out;
}

TEST(RequestParser, HeadLimitHoldsExactlyHoweverTheBytesAreSplit) {
  struct Case {
    Shape shape;
    std::size_t headSize;
  };
  const Case cases[] = {
      {Shape::LongField, kLimit - 1},  {Shape::LongField, kLimit},  {Shape::LongField, kLimit + 1},
      {Shape::ManyFields, kLimit - 1}, {Shape::ManyFields, kLimit}, {Shape::ManyFields, kLimit + 1},
      {Shape::LongTarget, kLimit},     {Shape::LongTarget, kLimit + 1},
      {Shape::ManyFields, 2 * kLimit},
  };
  for (const auto& tc : cases) {
    const std::string wire = requestWithHead(tc.shape, tc.headSize);
    std::vector<std::pair<std::string, std::vector<std::string>>> deliveries = {
        {"whole", whole(wire)}, {"byte by byte", byteByByte(wire)}};
    for (unsigned seed = 1; seed <= 8; ++seed) deliveries.push_back({"split " + std::to_string(seed), randomSplits(wire, seed)});
    for (const auto& [how, pieces] : deliveries) {
      for (const bool eager : {false, true}) {
        SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(tc.shape) << ", head " << tc.headSize << ", "
                                        << how << (eager ? ", eager" : ""));
        const Fed got = feed(pieces, eager);
        if (tc.headSize <= kLimit) {
          EXPECT_FALSE(got.ec) << got.ec.message();
          ASSERT_TRUE(got.done);
          EXPECT_EQ(got.req.method, "GET");
          EXPECT_EQ(got.req.body, "body");
        } else {
          EXPECT_EQ(got.ec, bhttp::error::header_limit) << got.ec.message();
          EXPECT_FALSE(got.done);
        }
      }
    }
  }
}

// The body is not part of the head: a head right at the limit followed by a
// body much longer than what the limit would leave still reads in full.
TEST(RequestParser, BodyAfterAHeadAtTheLimitIsNotCounted) {
  std::string head = "POST /x HTTP/1.1\r\nContent-Length: 3000\r\nX-Pad: ";
  head.append(kLimit - head.size() - 4, 'p');
  head += "\r\n\r\n";
  ASSERT_EQ(head.size(), kLimit);
  const std::string body(3000, 'b');
  for (const bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "eager" : "not eager");
    for (const auto& pieces : {whole(head + body), randomSplits(head + body, 3)}) {
      const Fed got = feed(pieces, eager);
      EXPECT_FALSE(got.ec) << got.ec.message();
      ASSERT_TRUE(got.done);
      EXPECT_EQ(got.req.body, body);
    }
  }
}

}  // namespace
}  // namespace quillmesh::http
