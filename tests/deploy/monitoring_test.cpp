// The dashboard and the alert rules in deploy/ may only name series the
// server exports: those of the README's metrics table (and, for the alerts,
// Prometheus's own "up"). A renamed or removed metric, or a typo in a query,
// fails here instead of drawing an empty panel or never firing.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every name in the first column of the README's metrics table.
std::set<std::string> exportedSeries() {
  const std::string readme = readFile(QUILLMESH_SOURCE_DIR "/README.md");
  std::set<std::string> names;
  const auto section = readme.find("\n## Metrics\n");
  if (section == std::string::npos) return names;
  std::istringstream lines(readme.substr(section, readme.find("\n## ", section + 1) - section));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string cell = line.substr(0, line.find('|', 1));
    for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', cell.find('`', open + 1) + 1))
      names.insert(cell.substr(open + 1, cell.find('`', open + 1) - open - 1));
  }
  return names;
}

// The series a PromQL expression (with Grafana's $variables) selects: every
// name that is not a function, a keyword, a label in a matcher or grouping,
// or a string.
std::set<std::string> seriesIn(std::string e) {
  // label_values(metric, label) names one series and one label.
  static const std::regex labelValues(R"(label_values\(\s*([A-Za-z_:][A-Za-z0-9_:]*)\s*,[^)]*\))");
  e = std::regex_replace(e, labelValues, "$1");
  std::string flat;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    const auto skipTo = [&](char close) {
      for (++i; i < e.size() && e[i] != close; ++i)
        if (e[i] == '\\') ++i;
      flat += ' ';
    };
    if (c == '"' || c == '\'') {
      skipTo(c);
    } else if (c == '{') {
      skipTo('}');
    } else if (c == '[') {
      skipTo(']');
    } else {
      flat += c;
    }
  }
  // Label lists of groupings and vector matchings.
  static const std::regex grouping(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))");
  flat = std::regex_replace(flat, grouping, " ");
  static const std::set<std::string> keywords = {"and",     "or", "unless",   "bool",       "offset",     "inf", "nan",
                                                 "without", "by", "ignoring", "group_left", "group_right", "on"};
  static const std::regex word(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(flat.begin(), flat.end(), word); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    const std::size_t end = at + static_cast<std::size_t>(it->length());
    // Part of a number (1e3, 0.5) or a Grafana variable.
    if (at > 0 && (std::isdigit(static_cast<unsigned char>(flat[at - 1])) || flat[at - 1] == '.' || flat[at - 1] == '$'))
      continue;
    const auto next = flat.find_first_not_of(" \t\n", end);
    if (next != std::string::npos && flat[next] == '(') continue;  // a function or an aggregation
    if (!keywords.contains(it->str())) out.insert(it->str());
  }
  return out;
}

// A histogram is listed under its own name; queries name its parts.
std::string listedName(const std::string& series, const std::set<std::string>& exported) {
  for (const std::string_view suffix : {"_bucket", "_count", "_sum"}) {
    if (series.ends_with(suffix)) {
      const std::string base = series.substr(0, series.size() - suffix.size());
      if (exported.contains(base)) return base;
    }
  }
  return series;
}

// Every panel's expressions, and the queries of the query variables.
void collectQueries(const quillmesh::json::Value& v, std::vector<std::string>& out) {
  bool queryVariable = false;
  for (const auto& [name, member] : v.members) queryVariable |= name == "type" && member.text == "query";
  for (const auto& [name, member] : v.members) {
    if (member.isString() && (name == "expr" || (queryVariable && name == "definition"))) out.push_back(member.text);
    collectQueries(member, out);
  }
  for (const auto& item : v.items) collectQueries(item, out);
}

// The expression of every rule: an "expr:" line, or the block under "expr: |".
std::vector<std::string> alertExpressions(const std::string& yaml) {
  std::vector<std::string> out;
  std::istringstream lines(yaml);
  std::string line;
  std::size_t blockIndent = std::string::npos;
  while (std::getline(lines, line)) {
    const auto indent = line.find_first_not_of(' ');
    if (blockIndent != std::string::npos) {
      if (indent != std::string::npos && indent > blockIndent) {
        out.back().append(" ").append(line, indent);
        continue;
      }
      blockIndent = std::string::npos;
    }
    if (indent == std::string::npos || line.compare(indent, 5, "expr:") != 0) continue;
    const std::string rest = line.substr(indent + 5);
    out.push_back(rest.find('|') != std::string::npos ? "" : rest);
    if (rest.find('|') != std::string::npos) blockIndent = indent;
  }
  return out;
}

}  // namespace

TEST(Monitoring, DashboardNamesOnlyExportedSeries) {
  const std::set<std::string> exported = exportedSeries();
  ASSERT_GT(exported.size(), 20u) << "the README's metrics table was not found";
  auto dashboard = quillmesh::json::parseOnly(readFile(QUILLMESH_SOURCE_DIR "/deploy/grafana/quillmesh.json"));
  ASSERT_TRUE(dashboard) << dashboard.error().message;
  std::vector<std::string> queries;
  collectQueries(*dashboard, queries);
  ASSERT_GT(queries.size(), 20u);
  std::set<std::string> used;
  for (const auto& q : queries)
    for (const auto& s : seriesIn(q)) {
      used.insert(listedName(s, exported));
      EXPECT_TRUE(exported.contains(listedName(s, exported))) << s << " in: " << q;
    }
  // The panels the dashboard is for: traffic, sessions, sign-ins, the hash
  // line, the database, the process, readiness.
  for (const char* wanted : {"quillmesh_http_requests_total", "quillmesh_http_request_duration_seconds",
                             "quillmesh_signalling_sessions", "quillmesh_rooms_with_members",
                             "quillmesh_signalling_messages_relayed_total", "quillmesh_signalling_messages_dropped_total",
                             "quillmesh_logins_total", "quillmesh_password_hashes_waiting",
                             "quillmesh_db_statement_duration_seconds", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_open_fds", "quillmesh_ready"})
    EXPECT_TRUE(used.contains(wanted)) << "no panel shows " << wanted;
}

TEST(Monitoring, AlertRulesNameOnlyExportedSeries) {
  std::set<std::string> known = exportedSeries();
  known.insert("up");  // Prometheus's own, per scrape target
  const auto expressions = alertExpressions(readFile(QUILLMESH_SOURCE_DIR "/deploy/prometheus/alerts.yml"));
  ASSERT_GE(expressions.size(), 8u);
  for (const auto& e : expressions) {
    const auto series = seriesIn(e);
    EXPECT_FALSE(series.empty()) << e;
    for (const auto& s : series) EXPECT_TRUE(known.contains(listedName(s, known))) << s << " in: " << e;
  }
}
