/*
 * Turns the command line into a map of strings that is converted only when an option is read, so a
 * malformed number throws at the lookup and not at construction. The free functions build on such
 * values: socket addresses, room ids, the process deadline, and output lines that are flushed one
 * by one.
 */
#include "args.hpp"

#include <fstream>
#include <stdexcept>

namespace scale {

// Names keep their dashes as keys. A repeated option keeps its last value, and a last name without
// a value is ignored.
Args::Args(int argc, char** argv, int first) {
  for (int i = first; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
}

std::string Args::str(const std::string& key, const std::string& fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

long Args::num(const std::string& key, long fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : std::stol(it->second);
}

double Args::real(const std::string& key, double fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : std::stod(it->second);
}

std::vector<unsigned short> Args::ports(const std::string& key) const {
  std::vector<unsigned short> out;
  const std::string list = str(key);
  for (std::size_t pos = 0; pos < list.size();) {
    const auto comma = list.find(',', pos);
    // For "8081,8082" the first comma is at 4, so the next piece starts at 5. With no comma left,
    // the huge count is clipped to the end of the list.
    out.push_back(static_cast<unsigned short>(std::stoi(list.substr(pos, comma - pos))));
    pos = comma == std::string::npos ? list.size() : comma + 1;
  }
  return out;
}

sockaddr_in loopback(unsigned short port, const std::string& host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

std::vector<in_addr_t> sourceAddresses(const std::string& range) {
  const auto dash = range.find('-');
  const int first = std::stoi(range.substr(0, dash));
  const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
  if (first < 1 || last > 255 || first > last) throw std::runtime_error("bad --sources: " + range);
  std::vector<in_addr_t> out;
  for (int i = first; i <= last; ++i) out.push_back(htonl((127u << 24) | static_cast<uint32_t>(i)));
  return out;
}

std::vector<std::string> readRooms(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read the room list " + path);
  std::vector<std::string> rooms;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) rooms.push_back(line);
  return rooms;
}

Clock::time_point deadline(const Args& args) { return Clock::now() + std::chrono::seconds(args.num("--seconds", 3600)); }

void say(const char* key, const std::string& value) {
  std::printf("%s %s\n", key, value.c_str());
  std::fflush(stdout);
}

void say(const char* key, double value, int decimals) {
  std::printf("%s %.*f\n", key, decimals, value);
  std::fflush(stdout);
}

std::mt19937_64& random() {
  // Seeded once per process, so runs differ; callers share the engine without a lock.
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace scale
