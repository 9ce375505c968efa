#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "usecase/user/password.hpp"

namespace quillmesh::usecase::user {
namespace {

// echo -n password | argon2 somesalt -id -t 3 -m 16 -p 2 -l 32 -e
constexpr const char* kCliVector =
    "$argon2id$v=19$m=65536,t=3,p=2$c29tZXNhbHQ$PK1l6tvedIt2pCGfQA1fXyDyEo4Nqp/Fyfm9B/HHXdY";
// Cheap vectors (64 KiB, one pass) for the parsing table:
//   echo -n password | argon2 somesalt -id -t 1 -m 6 -p 2 -l 32 -e
//   echo -n password | argon2 somesalt -id -t 1 -k 70 -p 2 -l 32 -e
//   echo -n password | argon2 somesalt -id -t 1 -m 6 -p 2 -l 16 -e
constexpr const char* kSalt = "c29tZXNhbHQ";
constexpr const char* kTag64 = "fulyYjWJJvMORDFTPUq4Eatpl3lItiixI9xM9B6eb10";
constexpr const char* kTag70 = "nDhxsCCno4oa+XgheU8JNeHpw2nwBzlNqRO92AkgdZg";
constexpr const char* kTag16Bytes = "oii5QrwwRha/6pH09qSIww";
// echo -n password | argon2 somesalt -id -t 1 -m 17 -p 1 -l 32 -e
constexpr const char* kTag128MiB = "fejuXpHy1hha/HD7MVQ2oe0SZ6amlGQDRE6weNjjnOc";

// "true", "false" or "error: <message>", so results compare in one expectation.
std::string outcome(const base::Result<bool>& r) {
  if (!r) return "error: " + r.error().message;
  return *r ? "true" : "false";
}

std::string cheap(std::string_view params, std::string_view tag = kTag64, std::string_view salt = kSalt) {
  return "$argon2id$v=19$" + std::string(params) + "$" + std::string(salt) + "$" + std::string(tag);
}

TEST(Argon2Hash, FreshSaltEachTimeAndBothVerify) {
  auto a = hashPasswordArgon2("secret123");
  auto b = hashPasswordArgon2("secret123");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    EXPECT_EQ(h.size(), 97u);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=3,p=2$")) << h;
    EXPECT_EQ(outcome(verifyPasswordArgon2(h, "secret123")), "true");
  }
  EXPECT_EQ(outcome(verifyPasswordArgon2(*a, "secret124")), "false");
  EXPECT_EQ(hashPasswordArgon2("").error().message, "empty password");
}

TEST(Argon2Verify, MatchesTheReferenceTool) {
  EXPECT_EQ(outcome(verifyPasswordArgon2(kCliVector, "password")), "true");
  EXPECT_EQ(outcome(verifyPasswordArgon2(kCliVector, "Password")), "false");
}

TEST(Argon2Verify, StoredStringRules) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string password;
    std::optional<bool> match;  // empty: an error containing errorPart
    std::string errorPart;
  };
  const Case cases[] = {
      {"reference string", cheap("m=64,t=1,p=2"), "password", true, ""},
      {"wrong password", cheap("m=64,t=1,p=2"), "passwore", false, ""},
      {"params in another order", cheap("t=1,p=2,m=64"), "password", true, ""},
      {"repeated key keeps the last", cheap("m=1,t=1,p=2,m=64"), "password", true, ""},
      {"memory rounded down to 4p", cheap("m=70,t=1,p=2", kTag70), "password", true, ""},
      {"tag length from the string", cheap("m=64,t=1,p=2", kTag16Bytes), "password", true, ""},
      {"prefix before the first $ unexamined", "x" + cheap("m=64,t=1,p=2"), "password", true, ""},
      {"empty password", cheap("m=64,t=1,p=2"), "", {}, "empty input"},
      {"empty string", "", "password", {}, "empty input"},
      {"extra $", cheap("m=64,t=1,p=2") + "$", "password", {}, "invalid argon2 hash format"},
      {"five parts", "$argon2id$v=19$m=64,t=1,p=2$" + std::string(kSalt), "password", {},
       "invalid argon2 hash format"},
      {"argon2i", "$argon2i$v=19$m=64,t=1,p=2$c29tZXNhbHQ$" + std::string(kTag64), "password", {},
       "unsupported algorithm"},
      {"v=16", "$argon2id$v=16$m=64,t=1,p=2$c29tZXNhbHQ$" + std::string(kTag64), "password", {},
       "unsupported argon2 version"},
      {"unknown key", cheap("m=64,t=1,p=2,x=1"), "password", {}, "unknown param key"},
      {"long key", cheap("mem=64,t=1,p=2"), "password", {}, "unknown param key"},
      {"item without =", cheap("m64,t=1,p=2"), "password", {}, "invalid params section"},
      {"p out of range", cheap("m=64,t=1,p=256"), "password", {}, "value out of range"},
      {"m out of range", cheap("m=4294967296,t=1,p=2"), "password", {}, "value out of range"},
      {"t not a number", cheap("m=64,t=x,p=2"), "password", {}, "invalid syntax"},
      {"t signed", cheap("m=64,t=+1,p=2"), "password", {}, "invalid syntax"},
      {"padded salt", cheap("m=64,t=1,p=2", kTag64, "c29tZXNhbHQ="), "password", {}, "illegal base64"},
      {"padded tag", cheap("m=64,t=1,p=2", std::string(kTag64) + "="), "password", {}, "illegal base64"},
      {"t=0", cheap("m=64,t=0,p=2"), "password", {}, "t must be at least 1"},
      {"t missing", cheap("m=64,p=2"), "password", {}, "t must be at least 1"},
      {"p=0", cheap("m=64,t=1,p=0"), "password", {}, "p must be at least 1"},
      {"empty tag", cheap("m=64,t=1,p=2", ""), "password", {}, "empty tag"},
  };
  for (const auto& c : cases) {
    auto r = verifyPasswordArgon2(c.encoded, c.password);
    if (c.match) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.match) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message.find(c.errorPart), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST(Argon2Hash, ManyAtOnceAllComplete) {
  // More callers than cores: the surplus waits for a slot instead of failing.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency()) * 2;
  std::vector<std::string> hashes(n);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([&hashes, i] { hashes[i] = hashPasswordArgon2("pw" + std::to_string(i)).value_or(""); });
    }
  }
  for (unsigned i = 0; i < n; ++i) {
    EXPECT_EQ(outcome(verifyPasswordArgon2(hashes[i], "pw" + std::to_string(i))), "true") << i;
  }
  // Areas are kept per hash running at once, not per calling thread.
  EXPECT_GE(hashWorkAreasMapped(), 1u);
  EXPECT_LE(hashWorkAreasMapped(), hashSlots());
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

TEST(Argon2Hash, ReusesItsWorkAreaWithoutFaultingItInAgain) {
  ASSERT_TRUE(hashPasswordArgon2("warm").has_value());
  // A 64 MiB area faulted in page by page is 16,384 faults; one already
  // mapped costs none, whatever else a hash touches (stacks, a few heap pages).
  for (int i = 0; i < 2; ++i) {
    const long before = minorFaults();
    auto h = hashPasswordArgon2("secret123");
    const long faults = minorFaults() - before;
    ASSERT_TRUE(h.has_value());
    EXPECT_LT(faults, 1000) << "hash " << i;
    EXPECT_EQ(outcome(verifyPasswordArgon2(*h, "secret123")), "true");
  }
  // A stored string asking for more memory than an area holds still computes.
  EXPECT_EQ(outcome(verifyPasswordArgon2(
                "$argon2id$v=19$m=131072,t=1,p=1$c29tZXNhbHQ$" + std::string(kTag128MiB), "password")),
            "true");
}

TEST(Argon2Dummy, CostsWhatARealHashCosts) {
  // The settings, salt and tag sizes are a real hash's, and it verifies to a
  // plain mismatch: a refusal before the computation would make unknown names
  // fast again.
  const std::string real = hashPasswordArgon2("secret123").value();
  const std::string_view dummy = dummyPasswordHash();
  EXPECT_EQ(dummy.size(), real.size());
  EXPECT_EQ(dummy.substr(0, dummy.rfind('$', dummy.rfind('$') - 1)),
            std::string_view(real).substr(0, real.rfind('$', real.rfind('$') - 1)));
  EXPECT_EQ(outcome(verifyPasswordArgon2(dummy, "secret123")), "false");
}

TEST(HashLineTest, RefusesPastItsCapacityAndFreesPlaces) {
  HashLine line(3);
  std::vector<HashLine::Place> held;
  for (int i = 0; i < 3; ++i) {
    auto place = line.enter();
    ASSERT_TRUE(place.has_value()) << i;
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(line.enter().has_value());
  EXPECT_EQ(line.inside(), 3u);
  held.pop_back();  // one leaves: one more may come in
  EXPECT_EQ(line.inside(), 2u);
  auto again = line.enter();
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(line.enter().has_value());
  held.clear();
  again.reset();
  EXPECT_EQ(line.inside(), 0u);
}

TEST(HashLineTest, ConcurrentCallersNeverExceedTheCapacity) {
  HashLine line(4);
  std::atomic<std::size_t> peak{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto place = line.enter();
          if (!place) {
            ++refused;
            continue;
          }
          std::size_t seen = line.inside(), prev = peak.load();
          while (seen > prev && !peak.compare_exchange_weak(prev, seen)) {
          }
        }
      });
    }
  }
  EXPECT_LE(peak.load(), 4u);
  EXPECT_EQ(line.inside(), 0u);
}

}  // namespace
}  // namespace quillmesh::usecase::user
