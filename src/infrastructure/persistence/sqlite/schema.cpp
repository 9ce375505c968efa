/*
 * Brings a database file to the expected tables, indexes and trigger, whether it is empty or was
 * filled by another build. InitSchema holds one connection and passes users and then rooms to
 * prepareTable, which creates a missing table or parses the CREATE TABLE text stored in
 * sqlite_master and compares it with the declared columns. Missing columns are added in place; a
 * differing declaration or a missing named check leads to rebuildTable, which copies the rows into
 * a new table. The trigger and the life cycle objects follow, because rebuilding rooms drops what
 * was attached to the old table. There is no transaction around the whole, but each step looks at
 * what exists, so a start that failed midway can be taken up by the next.
 */
#include "infrastructure/persistence/sqlite/schema.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {

// A table made from this text is parsed and compared with kUserColumns at the next start, so the
// two must agree; a difference would cause a rebuild.
const std::string_view kCreateUsersTable =
    "CREATE TABLE `users` (`id` text,`username` text NOT NULL,`password_hash` text NOT "
    "NULL,`created_at` datetime NOT NULL,`updated_at` datetime,PRIMARY KEY (`id`))";

// Must agree with kRoomColumns and carry the check name that InitSchema looks for. SQLite takes
// the double-quoted default as a string, and parseColumn reads it back as active without the
// quotes.
const std::string_view kCreateRoomsTable =
    "CREATE TABLE `rooms` (`id` text,`creator_id` text NOT NULL,`status` text NOT NULL DEFAULT "
    "\"active\",`created_at` datetime NOT NULL,`closed_at` datetime,`updated_at` "
    "datetime,PRIMARY KEY (`id`),CONSTRAINT `chk_rooms_status` CHECK (status IN "
    "('active','closed')))";

// The layout of this text (leading line feed, tab indentation) is what ends up
// in sqlite_master; keep it byte for byte.
const std::string_view kCreateRoomsTrigger =
    "\n"
    "\t\tCREATE TRIGGER IF NOT EXISTS fk_rooms_creator_id\n"
    "\t\tBEFORE INSERT ON rooms\n"
    "\t\tFOR EACH ROW\n"
    "\t\tWHEN NEW.creator_id IS NOT NULL\n"
    "\t\tBEGIN\n"
    "\t\t\tSELECT RAISE(ABORT, 'foreign key constraint failed')\n"
    "\t\t\tWHERE (SELECT id FROM users WHERE id = NEW.creator_id) IS NULL;\n"
    "\t\tEND;\n"
    "\t";

// Tables of the account and room life cycle. They are new tables rather than
// new columns of users or rooms, so that a file they were added to still
// opens, unchanged, with a build that knows nothing of them. Each is made
// only when missing, so a later start runs no DDL.
const LifecycleObject kLifecycleSchema[8] = {
    {"revoked_tokens",
     "CREATE TABLE `revoked_tokens` (`jti` text,`user_id` text NOT NULL,`expires_at` datetime NOT "
     "NULL,`revoked_at` datetime NOT NULL,PRIMARY KEY (`jti`))"},
    {"ix_revoked_tokens_revoked_at",
     "CREATE INDEX `ix_revoked_tokens_revoked_at` ON `revoked_tokens`(`revoked_at`)"},
    {"ix_revoked_tokens_expires_at",
     "CREATE INDEX `ix_revoked_tokens_expires_at` ON `revoked_tokens`(`expires_at`)"},
    {"user_tokens_valid_from",
     "CREATE TABLE `user_tokens_valid_from` (`user_id` text,`valid_from` datetime NOT NULL,PRIMARY KEY "
     "(`user_id`))"},
    {"ix_user_tokens_valid_from_valid_from",
     "CREATE INDEX `ix_user_tokens_valid_from_valid_from` ON `user_tokens_valid_from`(`valid_from`)"},
    {"room_bars",
     "CREATE TABLE `room_bars` (`room_id` text,`user_id` text,`until` datetime NOT NULL,`barred_at` datetime NOT "
     "NULL,PRIMARY KEY (`room_id`,`user_id`))"},
    {"ix_room_bars_barred_at", "CREATE INDEX `ix_room_bars_barred_at` ON `room_bars`(`barred_at`)"},
    // So that following closings reads only the recent ones. An index is all
    // that rooms gains: an older build neither needs nor minds it.
    {"ix_rooms_closed_at", "CREATE INDEX `ix_rooms_closed_at` ON `rooms`(`closed_at`)"},
};

namespace {

// Holds each declaration twice: decl is written into SQL, while type, notNull and defaultValue are
// compared with what is stored. They must say the same, as "text NOT NULL" does with "TEXT" and
// true; otherwise a rebuilt column would still differ and the table would be rebuilt at every
// start.
struct ColumnDecl {
  std::string_view name;
  std::string_view decl;  // as written in the CREATE TABLE statement
  std::string_view type;  // upper case, for comparison with stored declarations
  bool notNull;
  std::optional<std::string_view> defaultValue;  // unquoted
};

// The name is looked up and the sql is run when it is not found, so both must give the same name;
// otherwise the next start would try to create an existing index and fail.
struct IndexDecl {
  std::string_view name;
  std::string_view sql;
};

// The spans do not own their elements; they point at the constexpr arrays below, which live as
// long as the program.
struct TableDecl {
  std::string_view name;
  std::string_view createSQL;
  std::span<const ColumnDecl> columns;
  std::span<const IndexDecl> indexes;  // column order; a new table creates them in reverse
  std::string_view checkName;          // empty: the table has no named check
  // Appended as it stands to the rebuilt table, so it has to include CONSTRAINT and checkName, or
  // the check would be missed again at the next start.
  std::string_view checkDefinition;
};

// Columns are matched by name, so a stored table may hold them in another order. The primary key
// is not part of the comparison.
constexpr std::array<ColumnDecl, 5> kUserColumns{{
    {"id", "text", "TEXT", false, std::nullopt},
    {"username", "text NOT NULL", "TEXT", true, std::nullopt},
    {"password_hash", "text NOT NULL", "TEXT", true, std::nullopt},
    {"created_at", "datetime NOT NULL", "DATETIME", true, std::nullopt},
    {"updated_at", "datetime", "DATETIME", false, std::nullopt},
}};

constexpr std::array<IndexDecl, 2> kUserIndexes{{
    {"ux_users_username", "CREATE UNIQUE INDEX `ux_users_username` ON `users`(`username`)"},
    {"ix_users_created_at", "CREATE INDEX `ix_users_created_at` ON `users`(`created_at`)"},
}};

// Only status has a default, so it alone of the NOT NULL columns can be added to a table that
// already has rows.
constexpr std::array<ColumnDecl, 6> kRoomColumns{{
    {"id", "text", "TEXT", false, std::nullopt},
    {"creator_id", "text NOT NULL", "TEXT", true, std::nullopt},
    {"status", "text NOT NULL DEFAULT \"active\"", "TEXT", true, "active"},
    {"created_at", "datetime NOT NULL", "DATETIME", true, std::nullopt},
    {"closed_at", "datetime", "DATETIME", false, std::nullopt},
    {"updated_at", "datetime", "DATETIME", false, std::nullopt},
}};

constexpr std::array<IndexDecl, 3> kRoomIndexes{{
    {"ix_rooms_creator_id", "CREATE INDEX `ix_rooms_creator_id` ON `rooms`(`creator_id`)"},
    {"ix_rooms_status", "CREATE INDEX `ix_rooms_status` ON `rooms`(`status`)"},
    {"ix_rooms_created_at", "CREATE INDEX `ix_rooms_created_at` ON `rooms`(`created_at`)"},
}};

// ---- reading a stored CREATE TABLE text ----

struct Token {
  // Quoted covers grave accents, double quotes and brackets; String is single quotes only. Numbers
  // such as 42 come out as Word.
  enum Kind { Word, Quoted, String, Punct } kind;
  // The end is exclusive and the quotes are inside the span: `id` at offset 5 has begin 5, end 9
  // and value id.
  size_t begin, end;  // span in the source text
  std::string value;  // unquoted for Quoted and String
};

// Bytes from 0x80 up count as word characters, so a UTF-8 name is not split.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Reads a quoted run ending in `close`, where a doubled closer stands for one.
bool readQuoted(std::string_view s, size_t& i, char close, std::string& value) {
  // On entry i is at the opening quote; on success it ends just past the closing one.
  ++i;
  while (i < s.size()) {
    if (s[i] == close) {
      // Brackets have no doubled form, so the first ] ends the name. For the others, `a``b` gives
      // a`b.
      if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
        value.push_back(close);
        i += 2;
        continue;
      }
      ++i;
      return true;
    }
    value.push_back(s[i++]);
  }
  return false;
}

// Blanks and comments yield no token. Only a quote that is never closed makes the result empty; an
// unclosed block comment simply runs to the end of the text.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else if (c == '`' || c == '"' || c == '[' || c == '\'') {
      Token t{c == '\'' ? Token::String : Token::Quoted, i, 0, {}};
      if (!readQuoted(s, i, c == '[' ? ']' : c, t.value)) return std::nullopt;
      t.end = i;
      out.push_back(std::move(t));
    } else if (isWordChar(c)) {
      size_t b = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      out.push_back({Token::Word, b, i, std::string(s.substr(b, i - b))});
    } else {
      // Any other character becomes a token of its own, so the loop moves forward on every input.
      out.push_back({Token::Punct, i, i + 1, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// Quoted tokens never match, so a column named `check` is not mistaken for a constraint.
bool isWord(const Token& t, std::string_view w) {
  return t.kind == Token::Word && base::iequals(t.value, w);
}

bool isPunct(const Token& t, char c) { return t.kind == Token::Punct && t.value[0] == c; }

struct StoredColumn {
  std::string name;
  std::string type;  // upper case, tokens joined
  bool notNull = false;
  std::optional<std::string> defaultValue;
  // For example COLLATE NOCASE; rebuildTable puts it back after the declared text.
  std::string rest;  // other column constraints, as stored
};

struct Definition {
  std::string text;  // as stored, trimmed
  std::optional<StoredColumn> column;  // empty for a table constraint
};

struct StoredTable {
  std::vector<Definition> defs;
};

// Joins tokens back into text, with one blank wherever the source had space.
std::string joinTokens(std::string_view src, std::span<const Token> toks) {
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    // Tokens that touched stay together, as in VARCHAR(20). A gap also appears where the caller
    // left tokens out: UNIQUE NOT NULL COLLATE NOCASE gives a rest of UNIQUE COLLATE NOCASE.
    if (i > 0 && toks[i].begin > toks[i - 1].end) out.push_back(' ');
    out.append(src.substr(toks[i].begin, toks[i].end - toks[i].begin));
  }
  return out;
}

// Marks where a column's type ends, since a type can be several words: in double precision NOT
// NULL the type stops before NOT.
bool isColumnConstraintStart(const Token& t) {
  static constexpr std::array<std::string_view, 11> kWords{
      "CONSTRAINT", "PRIMARY", "NOT",     "NULL", "UNIQUE",   "CHECK",
      "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
  for (auto w : kWords)
    if (isWord(t, w)) return true;
  return false;
}

// Index just past the parenthesised group opening at toks[i].
size_t skipGroup(std::span<const Token> toks, size_t i) {
  // For the tokens ( a ( b ) ) c starting at 0, depth returns to zero at index 5 and the result is
  // 6. A group that never closes gives the number of tokens.
  int depth = 0;
  for (; i < toks.size(); ++i) {
    if (isPunct(toks[i], '(')) ++depth;
    if (isPunct(toks[i], ')') && --depth == 0) return i + 1;
  }
  return i;
}

// Splits one column definition into name, type, nullability, default and the rest; toks must not
// be empty. `status` text NOT NULL DEFAULT "active" gives status, TEXT, true, active and an empty
// rest.
StoredColumn parseColumn(std::string_view src, std::span<const Token> toks) {
  StoredColumn col;
  col.name = toks[0].value;
  size_t i = 1;
  std::vector<Token> typeToks;
  while (i < toks.size() && !isColumnConstraintStart(toks[i])) {
    // A parenthesised part such as (10,2) is copied whole as part of the type.
    if (isPunct(toks[i], '(')) {
      size_t e = skipGroup(toks, i);
      typeToks.insert(typeToks.end(), toks.begin() + i, toks.begin() + e);
      i = e;
    } else {
      typeToks.push_back(toks[i++]);
    }
  }
  col.type = joinTokens(src, typeToks);
  for (auto& ch : col.type)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');

  std::vector<Token> rest;
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (isWord(t, "CONSTRAINT") && i + 2 < toks.size() &&
        (isWord(toks[i + 2], "NOT") || isWord(toks[i + 2], "NULL") ||
         isWord(toks[i + 2], "DEFAULT"))) {
      i += 2;  // the name of a constraint that the declaration replaces
    } else if (isWord(t, "NOT") && i + 1 < toks.size() && isWord(toks[i + 1], "NULL")) {
      col.notNull = true;
      i += 2;
    } else if (isWord(t, "NULL")) {
      // A bare NULL states what holds anyway, so it is dropped and does not reach rest.
      ++i;
    } else if (isWord(t, "DEFAULT") && i + 1 < toks.size()) {
      ++i;
      // The value is a parenthesised group, a sign with the token after it, or a single token; v
      // below spans exactly that.
      size_t b = i;
      if (isPunct(toks[i], '(')) {
        i = skipGroup(toks, i);
      } else if ((isPunct(toks[i], '+') || isPunct(toks[i], '-')) && i + 1 < toks.size()) {
        i += 2;
      } else {
        ++i;
      }
      std::span<const Token> v = toks.subspan(b, i - b);
      if (v.size() == 1 && (v[0].kind == Token::String || v[0].kind == Token::Quoted)) {
        // The quotes are dropped, so 'active' and "active" compare equal.
        col.defaultValue = v[0].value;
      } else if (!(v.size() == 1 && isWord(v[0], "NULL"))) {
        // DEFAULT NULL does not get here and counts as no default. Other values keep their stored
        // spelling, so -1 becomes "-1".
        col.defaultValue = joinTokens(src, v);
      }
    } else if (isPunct(t, '(')) {
      // Taking the group whole keeps the NOT NULL inside CHECK (x IS NOT NULL) from being read as
      // the column's own.
      size_t e = skipGroup(toks, i);
      rest.insert(rest.end(), toks.begin() + i, toks.begin() + e);
      i = e;
    } else {
      rest.push_back(toks[i++]);
    }
  }
  col.rest = joinTokens(src, rest);
  return col;
}

// Splits the parenthesised list of a CREATE TABLE text into definitions. The result is empty for
// an unclosed quote, a missing or unclosed list, or an empty definition; empty text fails too,
// having no opening parenthesis.
std::optional<StoredTable> parseCreateTable(std::string_view src) {
  auto toks = tokenize(src);
  if (!toks) return std::nullopt;
  size_t open = 0;
  while (open < toks->size() && !isPunct((*toks)[open], '(')) ++open;
  if (open == toks->size()) return std::nullopt;

  StoredTable table;
  std::vector<Token> cur;
  int depth = 0;
  auto flush = [&]() -> bool {
    if (cur.empty()) return false;
    Definition d;
    // Cut from the source rather than joined from tokens, so quoting, spacing and inner comments
    // survive a rebuild.
    d.text = std::string(src.substr(cur.front().begin, cur.back().end - cur.front().begin));
    const Token& first = cur.front();
    // Table constraints begin with one of these unquoted words; everything else is taken as a
    // column.
    bool constraint = isWord(first, "CONSTRAINT") || isWord(first, "PRIMARY") ||
                      isWord(first, "UNIQUE") || isWord(first, "CHECK") ||
                      isWord(first, "FOREIGN");
    if (!constraint) d.column = parseColumn(src, cur);
    table.defs.push_back(std::move(d));
    cur.clear();
    return true;
  };
  for (size_t i = open + 1; i < toks->size(); ++i) {
    const Token& t = (*toks)[i];
    // Only commas outside inner parentheses separate definitions, so PRIMARY KEY
    // (`room_id`,`user_id`) stays in one piece.
    if (depth == 0 && isPunct(t, ',')) {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (depth == 0 && isPunct(t, ')')) {
      if (!flush()) return std::nullopt;
      return table;
    }
    if (isPunct(t, '(')) ++depth;
    if (isPunct(t, ')')) --depth;
    cur.push_back(t);
  }
  return std::nullopt;
}

// The pointer leads into t and is valid only until t is changed or assigned again. SQLite ignores
// ASCII case in column names, hence iequals.
const StoredColumn* findColumn(const StoredTable& t, std::string_view name) {
  for (const auto& d : t.defs)
    if (d.column && base::iequals(d.column->name, name)) return &*d.column;
  return nullptr;
}

// Leaves rest out, so an extra COLLATE alone causes no rebuild. Defaults are compared with case:
// Active differs from active.
bool sameDeclaration(const StoredColumn& stored, const ColumnDecl& decl) {
  if (stored.type != decl.type || stored.notNull != decl.notNull) return false;
  if (stored.defaultValue.has_value() != decl.defaultValue.has_value()) return false;
  return !stored.defaultValue || *stored.defaultValue == *decl.defaultValue;
}

// True when the text names the check constraint: CONSTRAINT, then the name
// bare or quoted with grave accents, double quotes or brackets.
bool hasNamedConstraint(std::string_view sql, std::string_view name) {
  auto toks = tokenize(sql);
  if (!toks) return false;
  for (size_t i = 0; i + 1 < toks->size(); ++i) {
    // Comparing tokens rather than searching the text means that the name inside a comment or a
    // string does not count. The expression of the check is not compared.
    const Token& n = (*toks)[i + 1];
    if (isWord((*toks)[i], "CONSTRAINT") && (n.kind == Token::Word || n.kind == Token::Quoted) &&
        base::iequals(n.value, name))
      return true;
  }
  return false;
}

// Doubles inner grave accents, so a`b becomes `a``b`.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  out.push_back('`');
  return out;
}

base::Result<int64_t> count(Conn& conn, std::string_view sql, std::initializer_list<Arg> args) {
  int64_t n = 0;
  auto st = conn.Query(sql, args, [&](const Row& r) -> base::Status {
    n = r.int64(0);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

// No such table gives nullopt, while a NULL sql column reads as an empty string; parseCreateTable
// rejects both once the caller has put "" for nullopt.
base::Result<std::optional<std::string>> storedTableSQL(Conn& conn, std::string_view table) {
  std::optional<std::string> sql;
  auto st = conn.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table},
                       [&](const Row& r) -> base::Status {
                         sql = std::string(r.text(0));
                         return {};
                       });
  if (!st) return std::unexpected(st.error());
  return sql;
}

// Replaces the table by one whose declarations match decl (and which carries
// the named check), copying every row. Stored definitions that decl does
// not mention, extra columns and constraints alike, are kept.
base::Status rebuildTable(Conn& conn, const TableDecl& decl, const StoredTable& stored,
                          bool addCheck) {
  // Table constraints are collected apart from columns because SQLite accepts them only after the
  // last column.
  std::vector<std::string> columns, constraints, names;
  for (const auto& d : stored.defs) {
    if (!d.column) {
      constraints.push_back(d.text);
      continue;
    }
    names.push_back(quoteIdent(d.column->name));
    const ColumnDecl* cs = nullptr;
    for (const auto& c : decl.columns)
      if (base::iequals(c.name, d.column->name)) cs = &c;
    // Columns that already match, or that decl does not know, keep their stored text unchanged.
    if (cs && !sameDeclaration(*d.column, *cs)) {
      std::string def = quoteIdent(cs->name) + " " + std::string(cs->decl);
      // With a stored `username` varchar(20) COLLATE NOCASE this yields `username` text NOT NULL
      // COLLATE NOCASE.
      if (!d.column->rest.empty()) def += " " + d.column->rest;
      columns.push_back(std::move(def));
    } else {
      columns.push_back(d.text);
    }
  }
  if (addCheck) constraints.push_back(std::string(decl.checkDefinition));

  std::string body;
  for (const auto& c : columns) body += (body.empty() ? "" : ",") + c;
  for (const auto& c : constraints) body += "," + c;
  // The same list serves INSERT and SELECT, so values are paired by column name and not by
  // position.
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ",") + n;

  std::string table = quoteIdent(decl.name);
  // If a table of this name, such as users__old, already exists, the rename fails and start-up
  // stops with that error.
  std::string old = quoteIdent(std::string(decl.name) + "__old");
  // The old table moves aside first so the new one is created under its own
  // name, with exactly the text above; the old table's indexes and triggers
  // go with it and are made again afterwards.
  return conn.Transaction([&](Conn& c) -> base::Status {
    if (auto st = c.Exec("ALTER TABLE " + table + " RENAME TO " + old); !st) return st;
    if (auto st = c.Exec("CREATE TABLE " + table + " (" + body + ")"); !st) return st;
    // A row that breaks a new NOT NULL or check fails here; the transaction then rolls back and
    // the old table is there again under its own name.
    if (auto st = c.Exec("INSERT INTO " + table + " (" + list + ") SELECT " + list + " FROM " + old);
        !st)
      return st;
    // Index names are unique across the database, so the old ones are free for prepareTable to use
    // again only after this drop.
    return c.Exec("DROP TABLE " + old);
  });
}

base::Status prepareTable(Conn& conn, const TableDecl& decl) {
  auto exists = count(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      {decl.name});
  if (!exists) return std::unexpected(exists.error());

  if (*exists == 0) {
    if (auto st = conn.Exec(decl.createSQL); !st) return st;
    // For a new users table this makes ix_users_created_at first and ux_users_username second.
    for (auto it = decl.indexes.rbegin(); it != decl.indexes.rend(); ++it)
      if (auto st = conn.Exec(it->sql); !st) return st;
    return {};
  }

  auto sql = storedTableSQL(conn, decl.name);
  if (!sql) return std::unexpected(sql.error());
  auto stored = parseCreateTable(sql->value_or(""));
  if (!stored) return base::fail("cannot read the stored definition of table " + std::string(decl.name));

  for (const auto& col : decl.columns) {
    // A column that exists with another declaration is passed over here and left to the comparison
    // further down.
    if (findColumn(*stored, col.name)) continue;
    std::string alter = "ALTER TABLE " + quoteIdent(decl.name) + " ADD " + quoteIdent(col.name) +
                        " " + std::string(col.decl);
    // SQLite refuses to add a NOT NULL column without a default to a table with rows, so a missing
    // username there ends start-up, while a missing status is filled with active.
    if (auto st = conn.Exec(alter); !st) return st;
  }

  // Read again: the added columns are now part of the stored text.
  sql = storedTableSQL(conn, decl.name);
  if (!sql) return std::unexpected(sql.error());
  stored = parseCreateTable(sql->value_or(""));
  if (!stored) return base::fail("cannot read the stored definition of table " + std::string(decl.name));

  bool differs = false;
  for (const auto& col : decl.columns) {
    const StoredColumn* sc = findColumn(*stored, col.name);
    if (sc && !sameDeclaration(*sc, col)) differs = true;
  }
  // Reading **sql relies on the parse just before: had no text been found, it would have failed on
  // "" and returned. Tables without a checkName skip the test.
  bool addCheck = !decl.checkName.empty() && !hasNamedConstraint(**sql, decl.checkName);
  if (differs || addCheck) {
    // One rebuild settles both reasons, so the rows are copied at most once.
    if (auto st = rebuildTable(conn, decl, *stored, addCheck); !st) return st;
  }

  // Has to come after the rebuild, which drops the indexes of the old table.
  for (const auto& idx : decl.indexes) {
    auto n = count(conn,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
                   "name = ?",
                   {decl.name, idx.name});
    if (!n) return std::unexpected(n.error());
    // Only the name is looked up; an index of that name with other columns is kept.
    if (*n == 0) {
      // Making the unique index fails if the table already holds duplicate usernames, and that
      // error ends start-up.
      if (auto st = conn.Exec(idx.sql); !st) return st;
    }
  }
  return {};
}

}  // namespace

base::Status InitSchema(DB* db) {
  if (db == nullptr) return base::fail("database connection is nil");
  static const TableDecl kUsers{"users", kCreateUsersTable, kUserColumns, kUserIndexes, {}, {}};
  static const TableDecl kRooms{"rooms",
                                kCreateRoomsTable,
                                kRoomColumns,
                                kRoomIndexes,
                                "chk_rooms_status",
                                "CONSTRAINT `chk_rooms_status` CHECK (status IN ('active','closed'))"};
  // One connection serves every step and goes back to the pool on return, whether the set-up
  // succeeded or not.
  auto lease = db->Acquire();
  if (!lease) return std::unexpected(lease.error());
  for (const TableDecl* decl : {&kUsers, &kRooms}) {
    if (auto st = prepareTable(**lease, *decl); !st) return st;
  }
  // The table rooms must exist by now, and an earlier trigger would have gone with a rebuilt
  // table. IF NOT EXISTS makes this harmless on later starts.
  if (auto st = (*lease)->Exec(kCreateRoomsTrigger); !st) return st;
  for (const LifecycleObject& o : kLifecycleSchema) {
    // Looks for the name whatever the type, since the list mixes tables and indexes; each table
    // precedes its indexes there. ix_rooms_closed_at is made again here if rooms was rebuilt.
    auto n = count(**lease, "SELECT count(*) FROM sqlite_master WHERE name = ?", {o.name});
    if (!n) return std::unexpected(n.error());
    if (*n > 0) continue;
    if (auto st = (*lease)->Exec(o.sql); !st) return st;
  }
  return {};
}

}  // namespace quillmesh::infrastructure::persistence::sqlite
