// Load processes for tens of thousands of signalling connections, each one
// thread on epoll holding at most about 19,000 sockets (these machines cap a
// process at 20,000 descriptors). bench/scale/run.sh starts several of them
// beside the servers and drives them through their standard input.
//
//   bench_scale rooms   --port P --token T --count N [--conns 4]   (room ids, one a line)
//   bench_scale rooms   --count N --random 1                       (made-up ids, for the reference relay)
//   bench_scale members ...   idle joined members that ping (members.cpp)
//   bench_scale pairs   ...   active pairs with round trips and drops (pairs.cpp)
//   bench_scale probe   ...   connections past the server's descriptor limit (probe.cpp)
//   bench_scale pinger  ...   GET /ping latency on every instance (pinger.cpp)
//   bench_scale pongs   ...   the floor for idle members: upgrade, join, pong (pong_floor.cpp)
//
// Every process ends by itself after --seconds (default 3600) at the latest.
// Results are "key value" lines on standard output.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_setup.hpp"
#include "args.hpp"
#include "base/uuid.hpp"

namespace scale {
int runMembers(const Args& args);
int runPairs(const Args& args);
int runProbe(const Args& args);
int runPinger(const Args& args);
int runPongs(const Args& args);
}  // namespace scale

namespace {

int runRooms(const scale::Args& args) {
  const long count = args.num("--count", 0);
  if (args.num("--random", 0) != 0) {
    for (long i = 0; i < count; ++i) std::printf("%s\n", quillmesh::base::newUUIDv4().c_str());
    return 0;
  }
  const auto port = static_cast<unsigned short>(args.num("--port", 0));
  const long conns = std::max(1L, args.num("--conns", 4));
  std::vector<std::vector<std::string>> made(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  std::exception_ptr failure;
  for (long t = 0; t < conns; ++t) {
    const int share = static_cast<int>(count / conns + (t < count % conns ? 1 : 0));
    threads.emplace_back([&, t, share] {
      try {
        made[static_cast<std::size_t>(t)] = benchsetup::createRooms("127.0.0.1", port, args.str("--token"), share);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  for (const auto& part : made)
    for (const auto& id : part) std::printf("%s\n", id.c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: bench_scale rooms|members|pairs|probe|pinger|pongs --option value ... (see bench/scale/README.md)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const scale::Args args(argc, argv, 2);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  try {
    if (mode == "rooms") return runRooms(args);
    if (mode == "members") return scale::runMembers(args);
    if (mode == "pairs") return scale::runPairs(args);
    if (mode == "probe") return scale::runProbe(args);
    if (mode == "pinger") return scale::runPinger(args);
    if (mode == "pongs") return scale::runPongs(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scale %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return usage();
}
