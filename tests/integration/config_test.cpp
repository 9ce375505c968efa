#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config.hpp"

using quillmesh::app::FlagValues;
using quillmesh::app::parseFlags;
using quillmesh::app::resolveConfig;

TEST(Flags, Syntax) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    int status;
    std::string db, addr, secret, messageStart;
  } cases[] = {
      {{}, true, 0, "./quillmesh.db", "", "", ""},
      {{"-addr=:9000", "--db", "x.db", "-jwt-secret", "s"}, true, 0, "x.db", ":9000", "s", ""},
      {{"-db="}, true, 0, "", "", "", ""},
      {{"-addr", ":1", "rest", "-db=ignored"}, true, 0, "./quillmesh.db", ":1", "", ""},
      {{"--", "-addr=:1"}, true, 0, "./quillmesh.db", "", "", ""},
      {{"-nope"}, false, 2, "", "", "", "flag provided but not defined: -nope\nUsage of prog:"},
      {{"-addr"}, false, 2, "", "", "", "flag needs an argument: -addr\n"},
      {{"---addr=1"}, false, 2, "", "", "", "bad flag syntax: ---addr=1\n"},
      {{"-h"}, false, 0, "", "", "", "Usage of prog:\n  -addr string\n"},
      {{"--help"}, false, 0, "", "", "", "Usage of prog:\n"},
  };
  for (const auto& c : cases) {
    const auto r = parseFlags("prog", c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(r.ok, c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(r.values.db, c.db) << label;
      EXPECT_EQ(r.values.addr, c.addr) << label;
      EXPECT_EQ(r.values.jwtSecret, c.secret) << label;
    } else {
      EXPECT_EQ(r.exitStatus, c.status) << label;
      EXPECT_EQ(r.output.rfind(c.messageStart, 0), 0u) << r.output;
    }
  }
}

TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  const auto text = quillmesh::app::usage("q");
  EXPECT_NE(text.find("  -db string\n    \tPath to the SQLite database file (e.g. /harbvol/var/todo.db) "
                      "(default \"./quillmesh.db\")\n"),
            std::string::npos);
  EXPECT_NE(text.find("  -jwt-secret string\n    \tJWT secret for signing tokens\n"), std::string::npos);
}

TEST(Config, FlagsThenEnvironmentThenDefaults) {
  ::setenv("ADDR", ":7000", 1);
  ::setenv("SQLITE_DSN", "env.db", 1);
  ::setenv("JWT_SECRET", "from-env", 1);
  FlagValues f;  // -db keeps its default, so SQLITE_DSN is not read
  auto cfg = *resolveConfig(f);
  EXPECT_EQ(cfg.Addr, ":7000");
  EXPECT_EQ(cfg.DBPath, "./quillmesh.db");
  EXPECT_EQ(cfg.JWTSecret, "from-env");

  f.db = "";
  f.addr = ":1";
  f.jwtSecret = "flag";
  cfg = *resolveConfig(f);
  EXPECT_EQ(cfg.Addr, ":1");
  EXPECT_EQ(cfg.DBPath, "env.db");
  EXPECT_EQ(cfg.JWTSecret, "flag");

  ::setenv("ADDR", "", 1);  // empty counts as unset
  ::unsetenv("SQLITE_DSN");
  ::unsetenv("JWT_SECRET");
  cfg = *resolveConfig(FlagValues{"", "", ""});
  EXPECT_EQ(cfg.Addr, ":8080");
  EXPECT_EQ(cfg.DBPath, "quillmesh.db");
  EXPECT_EQ(cfg.JWTSecret, "");
  ::unsetenv("ADDR");
}
