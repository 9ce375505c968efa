#include "app/config.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quillmesh::app {

namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  std::string FlagValues::*field;
  const char* defaultValue;
};

constexpr FlagDef kFlags[] = {
    {"addr", "HTTP listen address (e.g. :8080)", &FlagValues::addr, ""},
    {"db", "Path to the SQLite database file (e.g. /harbvol/var/todo.db)", &FlagValues::db, "./quillmesh.db"},
    {"jwt-secret", "JWT secret for signing tokens", &FlagValues::jwtSecret, ""},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

FlagResult failure(const std::string& program, const std::string& message) {
  FlagResult r;
  r.ok = false;
  r.exitStatus = 2;
  r.output = message + "\n" + usage(program);
  return r;
}

}  // namespace

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n    \t" + f.usage;
    if (*f.defaultValue) out += " (default \"" + std::string(f.defaultValue) + "\")";
    out += "\n";
  }
  return out;
}

FlagResult parseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(program, "bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* flag = findFlag(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        result.ok = false;
        result.exitStatus = 0;
        result.output = usage(program);
        return result;
      }
      return failure(program, "flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + name);
      value = args[++i];
    }
    result.values.*(flag->field) = value;
  }
  return result;
}

AppConfig resolveConfig(const FlagValues& flags) {
  AppConfig cfg;
  cfg.Addr = !flags.addr.empty() ? flags.addr : env("ADDR");
  if (cfg.Addr.empty()) cfg.Addr = ":8080";
  cfg.DBPath = !flags.db.empty() ? flags.db : env("SQLITE_DSN");
  if (cfg.DBPath.empty()) cfg.DBPath = "quillmesh.db";
  cfg.JWTSecret = !flags.jwtSecret.empty() ? flags.jwtSecret : env("JWT_SECRET");
  return cfg;
}

AppConfig loadConfig(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "quillmesh";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagResult parsed = parseFlags(program, args);
  if (!parsed.ok) {
    const std::string& out = parsed.output;
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    std::exit(parsed.exitStatus);
  }
  return resolveConfig(parsed.values);
}

}  // namespace quillmesh::app
