#pragma once
// Shared fixtures: a temporary directory removed after each test, a way to
// record every statement a connection runs, and a raw connection for
// inspecting the file behind the pool's back.
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/persistence/sqlite/db.hpp"

namespace qm_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-persist-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Records the text of every statement run on the connections it is attached to.
class StatementLog {
 public:
  quillmesh::infrastructure::persistence::sqlite::DB::ConnectHook hook() {
    return [this](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::onTrace, this); };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(statements_, {});
  }

 private:
  static int onTrace(unsigned, void* ctx, void*, void* x) {
    auto* self = static_cast<StatementLog*>(ctx);
    std::lock_guard lock(self->mu_);
    self->statements_.emplace_back(static_cast<const char*>(x));
    return 0;
  }
  std::mutex mu_;
  std::vector<std::string> statements_;
};

// A plain connection of our own, with SQLite's defaults (foreign keys off).
class RawConn {
 public:
  explicit RawConn(const std::string& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawConn() { sqlite3_close(db_); }
  // Returns the result code; the message of a failure goes to *err.
  int exec(const std::string& sql, std::string* err = nullptr) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (err) *err = msg ? msg : "";
    sqlite3_free(msg);
    return rc;
  }
  // All values of the query's rows, column by column, NULL as "<null>".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"<error>"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto v = column(sql);
    return v.empty() ? "<none>" : v.front();
  }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qm_test
