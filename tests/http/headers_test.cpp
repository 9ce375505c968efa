#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/context.hpp"

namespace quillmesh::http {
namespace {

TEST(HeaderList, KeepsFieldsInOrderWhateverTheirLengths) {
  // Lengths around the 7-bit boundaries of the packed lengths.
  const std::vector<std::size_t> lengths = {0, 1, 127, 128, 129, 16383, 16384, 1u << 20};
  std::vector<Header> want;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string name(1, 'N');
    name.append(lengths[i], 'n');
    want.push_back({std::move(name), std::string(lengths[lengths.size() - 1 - i], 'v')});
  }
  HeaderList list;
  for (const auto& h : want) list.push_back({h.name, h.value});
  ASSERT_EQ(list.size(), want.size());
  std::size_t i = 0;
  for (const auto& h : list) {
    ASSERT_LT(i, want.size());
    EXPECT_EQ(h.name, want[i].name) << i;
    EXPECT_EQ(h.value, want[i].value) << i;
    ++i;
  }
  EXPECT_EQ(i, want.size());
  EXPECT_EQ(HeaderList(want).size(), want.size());

  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

TEST(HeaderList, LookupIsByFirstNameWithoutCase) {
  Request r;
  r.headers = {{"Host", "x"}, {"x-a", ""}, {"X-A", "second"}, {"Authorization", "Bearer t"}};
  ASSERT_TRUE(r.header("X-a"));
  EXPECT_EQ(*r.header("X-a"), "");
  EXPECT_EQ(r.header("authorization").value_or("-"), "Bearer t");
  EXPECT_FALSE(r.header("X-B"));
}

// A head of tiny fields is held in about its own size: each "a:" line (four
// bytes on the wire) costs three bytes here, where a pair of strings per
// field costs 64.
TEST(HeaderList, TinyFieldsCostAboutTheirSizeOnTheWire) {
  const std::size_t lines = (1u << 20) / 4;
  HeaderList list;
  for (std::size_t i = 0; i < lines; ++i) list.push_back({"a", ""});
  list.shrinkToFit();
  EXPECT_EQ(list.size(), lines);
  EXPECT_LE(list.capacity(), lines * 4);
}

}  // namespace
}  // namespace quillmesh::http
