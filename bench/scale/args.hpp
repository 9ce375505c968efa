// Command-line options ("--name value") and the small helpers every mode of
// bench_scale uses: addresses, the room list, made-up members with tokens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "loop.hpp"

namespace scale {

class Args {
 public:
  Args(int argc, char** argv, int first);
  std::string str(const std::string& key, const std::string& fallback = "") const;
  long num(const std::string& key, long fallback) const;
  double real(const std::string& key, double fallback) const;
  // "8081,8082": the ports of the instances.
  std::vector<unsigned short> ports(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

sockaddr_in loopback(unsigned short port, const std::string& host = "127.0.0.1");

// Source addresses 127.0.0.first .. 127.0.0.last (from "--sources 2-255"),
// in network order.
std::vector<in_addr_t> sourceAddresses(const std::string& range);

// One room id a line, as `bench_scale rooms` writes them.
std::vector<std::string> readRooms(const std::string& path);

// The hard deadline of a process: --seconds (default one hour) from now, so
// that every load process ends by itself whatever the script does.
Clock::time_point deadline(const Args& args);

// Prints "key value" and flushes: the scripts read these lines while the
// process is still running.
void say(const char* key, const std::string& value);
void say(const char* key, double value, int decimals = 0);

std::mt19937_64& random();

}  // namespace scale
