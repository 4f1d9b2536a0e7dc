#include "database/connection.h"

#include <memory>
#include <set>

namespace nimbrel {
namespace {

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

bool is_busy(int code) {
  code &= 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

[[noreturn]] void fail(sqlite3* db) {
  throw DatabaseError(sqlite3_errmsg(db), is_busy(sqlite3_extended_errcode(db)));
}

void bind(sqlite3* db, sqlite3_stmt* st, int index, const Json& v) {
  int rc;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(st, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, v.get<double>());
      break;
    case Json::value_t::string: {
      // JSON texts go in as text, never as blobs: readers compare them with "[]".
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    default:
      throw DatabaseError("unsupported parameter type for SQLite: " + std::string(v.type_name()));
  }
  if (rc != SQLITE_OK) fail(db);
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
  }
}

}  // namespace

Connection::Connection(const std::filesystem::path& db_path) {
  const int rc =
      sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("unable to open database file " + db_path.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  try {
    exec("PRAGMA foreign_keys = ON");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

Rows Connection::query(const std::string& sql, const Params& params) {
  std::vector<std::string> names;
  bool unique_names = true;
  Rows rows;
  for_each_row(sql, params, [&](const RowView& view) {
    const int ncol = view.size();
    if (names.empty()) {
      for (int i = 0; i < ncol; ++i) names.emplace_back(view.name(i));
      unique_names = std::set<std::string>(names.begin(), names.end()).size() == names.size();
    }
    Row row = Json::object();
    if (unique_names) {
      // Appending straight to the ordered object skips its per-key search, which
      // dominates reads of large tables.
      JsonMembers& members = members_of(row);
      members.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i)
        members.emplace_back(names[static_cast<size_t>(i)], view.value(i));
    } else {
      for (int i = 0; i < ncol; ++i) row[names[static_cast<size_t>(i)]] = view.value(i);
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

Json RowView::value(int i) const { return column_value(st_, i); }

void Connection::for_each_row(const std::string& sql, const Params& params,
                              const std::function<void(const RowView&)>& fn) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK)
    fail(db_);
  Stmt st(raw);
  // SQLite itself says whether the statement can change the file, whatever word it starts with.
  if (read_only_ && !sqlite3_stmt_readonly(raw))
    throw DatabaseError("a statement that writes was run in a read operation: " + sql);
  for (size_t i = 0; i < params.size(); ++i) bind(db_, raw, static_cast<int>(i + 1), params[i]);
  const RowView row(raw);
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db_);
    fn(row);
  }
}

Row Connection::query_one(const std::string& sql, const Params& params) {
  Rows rows = query(sql, params);
  return rows.empty() ? Row(nullptr) : std::move(rows.front());
}

std::int64_t Connection::integer_of(const std::string& sql, const Params& params) {
  std::int64_t n = 0;
  bool first = true;
  for_each_row(sql, params, [&](const RowView& row) {
    if (first && row.is_number(0)) n = row.integer(0);
    first = false;
  });
  return n;
}

std::int64_t Connection::execute(const std::string& sql, const Params& params) {
  query(sql, params);
  return sqlite3_changes64(db_);
}

void Connection::execute_script(const std::string& sql) {
  // A script's statements cannot be looked at one by one here; a reader runs none.
  if (read_only_) throw DatabaseError("a script was run in a read operation");
  exec(sql.c_str());
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  if (const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &err); code != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DatabaseError(msg, is_busy(code));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::begin_read() {
  exec("BEGIN");
  read_only_ = true;
}

void Connection::begin_write() { exec("BEGIN IMMEDIATE"); }

void Connection::commit() {
  if (!sqlite3_get_autocommit(db_)) exec("COMMIT");
}

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

bool Connection::use_write_ahead_log() {
  if (in_transaction()) throw DatabaseError("the journal mode cannot change inside a transaction");
  std::string mode;
  for_each_row("PRAGMA journal_mode = WAL", {},
               [&mode](const RowView& row) { mode = std::string(row.text(0)); });
  return mode == "wal";
}

}  // namespace nimbrel
