// One SQLite connection, owned for the length of one catalogue operation.
//
// Behaves like a transaction-per-connection: the first write statement (INSERT,
// UPDATE, DELETE, REPLACE) opens a transaction, commit() makes every write since then
// visible together, and destruction without commit() rolls the writes back. Reads
// outside a transaction see the latest committed state. No PRAGMA is ever issued.
//
// Not thread-safe: a Connection is used by one thread at a time (the catalogue's own
// pool thread while a coroutine on the loop waits for it).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace nimbrel {

// A failure reported by SQLite, with its message (e.g. "database is locked").
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A row is an object keyed by column name (or alias) in the statement's column order.
using Row = Json;
using Rows = std::vector<Row>;
using Params = std::vector<Json>;

class Connection {
 public:
  explicit Connection(const std::filesystem::path& db_path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with positional parameters (?1.. or ?) and returns its rows.
  Rows query(const std::string& sql, const Params& params = {});
  // Runs one statement; returns the number of rows it changed.
  std::int64_t execute(const std::string& sql, const Params& params = {});
  // Runs a script of several statements without parameters (the schema).
  void execute_script(const std::string& sql);
  // The first row of a query, or null when it returned none.
  Row query_one(const std::string& sql, const Params& params = {});

  std::int64_t last_insert_rowid() const;
  void commit();
  bool in_transaction() const;

 private:
  void begin_if_write(const std::string& sql);
  sqlite3* db_ = nullptr;
};

}  // namespace nimbrel
