#pragma once
#include <string>
#include <vector>

namespace quillmesh::app {

struct AppConfig {
  std::string Addr;
  std::string DBPath;
  std::string JWTSecret;  // never logged
};

// Outcome of reading the command line: either values, or what to print and
// the exit status (0 for -h/-help, 2 for a bad command line).
struct FlagValues {
  std::string db = "./quillmesh.db";
  std::string addr;
  std::string jwtSecret;
};
struct FlagResult {
  bool ok = true;
  int exitStatus = 0;
  std::string output;  // for standard error
  FlagValues values;
};

// args excludes the program name.
FlagResult parseFlags(const std::string& program, const std::vector<std::string>& args);
std::string usage(const std::string& program);

// Flags first, then the environment, then the built-in defaults.
AppConfig resolveConfig(const FlagValues& flags);

// Parses the process arguments (exiting on -h or a bad command line) and
// resolves the configuration.
AppConfig loadConfig(int argc, char** argv);

}  // namespace quillmesh::app
