// One SQLite connection, owned for the length of one catalogue operation.
//
// The catalogue opens one transaction per connection, chosen by the operation rather
// than guessed from its statements: begin_read() (a deferred transaction: every read
// that follows sees one committed state, and a statement that would change the file is
// refused) or begin_write() (BEGIN IMMEDIATE: the write lock is taken before the first
// statement, so none of them, a WITH ... UPDATE or an INSERT ... RETURNING included,
// runs outside the transaction). commit() ends it, making every write visible
// together; destruction without commit() rolls it back.
//
// Every connection enforces foreign keys (SQLite's setting is per connection and off by
// default), so a photo's faces go with it. The file's journal mode is the catalogue's
// business (see use_write_ahead_log); no other PRAGMA is issued.
//
// Not thread-safe: a Connection is used by one thread at a time (the catalogue's own
// pool thread while a coroutine on the loop waits for it).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace nimbrel {

// A failure reported by SQLite, with its message (e.g. "database is locked").
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  DatabaseError(const std::string& message, bool busy) : std::runtime_error(message), busy_(busy) {}
  // Another connection (another program, most often) held the lock past the wait.
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
};

// A row is an object keyed by column name (or alias) in the statement's column order.
using Row = Json;
using Rows = std::vector<Row>;
using Params = std::vector<Json>;

// One row of a running statement, read by column position without building a Row.
// Valid only inside the for_each_row callback that hands it out.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* st) : st_(st) {}
  int size() const { return sqlite3_column_count(st_); }
  const char* name(int i) const { return sqlite3_column_name(st_, i); }
  bool is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  bool is_integer(int i) const { return sqlite3_column_type(st_, i) == SQLITE_INTEGER; }
  bool is_number(int i) const {
    const int t = sqlite3_column_type(st_, i);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
  }
  std::int64_t integer(int i) const { return sqlite3_column_int64(st_, i); }
  double real(int i) const { return sqlite3_column_double(st_, i); }
  // The column's text (a blob's bytes as they are); empty for null.
  std::string_view text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)))
             : std::string_view();
  }
  // Null, or for the numeric ones also a text, reads as nothing.
  std::optional<std::string> optional_text(int i) const {
    if (is_null(i)) return std::nullopt;
    return std::string(text(i));
  }
  std::optional<std::int64_t> optional_integer(int i) const {
    if (!is_number(i)) return std::nullopt;
    return integer(i);
  }
  std::optional<double> optional_real(int i) const {
    if (!is_number(i)) return std::nullopt;
    return real(i);
  }
  // The value as query() would put it into a Row.
  Json value(int i) const;

 private:
  sqlite3_stmt* st_;
};

class Connection {
 public:
  explicit Connection(const std::filesystem::path& db_path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with positional parameters (?1.. or ?) and returns its rows.
  Rows query(const std::string& sql, const Params& params = {});
  // Runs one statement and hands each row to `fn` in turn: for large reads that need
  // not hold every row as a Row at once.
  void for_each_row(const std::string& sql, const Params& params,
                    const std::function<void(const RowView&)>& fn);
  // Runs one statement; returns the number of rows it changed.
  std::int64_t execute(const std::string& sql, const Params& params = {});
  // Runs a script of several statements without parameters (the schema).
  void execute_script(const std::string& sql);
  // The first row of a query, or null when it returned none.
  Row query_one(const std::string& sql, const Params& params = {});
  // The first column of the first row as an integer (a COUNT, a MAX); 0 without a row
  // or for null.
  std::int64_t integer_of(const std::string& sql, const Params& params = {});

  std::int64_t last_insert_rowid() const;
  // A deferred read transaction; from here on a statement that would write is refused
  // with a DatabaseError before it runs.
  void begin_read();
  // BEGIN IMMEDIATE: waits (up to the busy timeout) for the write lock before anything runs.
  void begin_write();
  void commit();
  bool in_transaction() const;

  // Puts the file into write-ahead-log mode, where readers never hold up a writer's
  // commit and a writer never blocks readers; it stays so for every later connection.
  // Outside a transaction only. False when the file cannot use it (it then keeps its
  // rollback journal and works as before, with readers and writers taking turns).
  bool use_write_ahead_log();

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
};

}  // namespace nimbrel
