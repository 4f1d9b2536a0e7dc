// The catalogue: the one SQLite file that holds all of Nimbrel's state, and the way
// every part of the system reaches it.
//
// Each operation opens its own Connection on the catalogue's SQLite pool, runs its
// statements there while the calling coroutine (on the loop) waits, commits once and
// closes. A failure rolls back what the operation had not committed and is rethrown
// on the loop. No lock of our own guards the file: SQLite's locking with a 5-second
// busy wait orders concurrent writers. The file is kept in write-ahead-log mode, so a
// long read (a search over every embedding) never holds up a scan's commit.
//
// From init_db() to close() the catalogue also holds one idle connection of its own:
// while any connection is open SQLite keeps the write-ahead log and folds it into the
// file only now and then, rather than on every operation's close.
//
// Call run_read(), run_write() and the record operations from the loop only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/async.h"
#include "common/json.h"
#include "database/connection.h"
#include "database/photo_records.h"

namespace nimbrel {

class Catalogue {
 public:
  Catalogue(std::filesystem::path db_path, asio::thread_pool& sqlite_pool)
      : path_(std::move(db_path)), pool_(sqlite_pool) {}

  const std::filesystem::path& path() const { return path_; }

  // Run fn(Connection&) on a fresh connection off the loop, inside one transaction, and
  // resume on the loop with fn's result; the connection is closed on every path.
  // run_read: a deferred transaction, so fn's reads see one committed state and take no
  // write lock; a statement of fn that would write is refused (DatabaseError).
  // run_write: BEGIN IMMEDIATE, so the write lock is held from fn's first statement;
  // fn's writes are committed together when it returns and rolled back when it throws.
  //
  // Capture by reference ([&]): the caller is suspended until fn has run, and g++ 12
  // destroys by-value captures of a lambda temporary in a co_await expression twice.
  template <class F>
  auto run_read(F fn) -> Task<std::invoke_result_t<F, Connection&>> {
    return run_in(Mode::read, fn);
  }
  template <class F>
  auto run_write(F fn) -> Task<std::invoke_result_t<F, Connection&>> {
    return run_in(Mode::write, fn);
  }

  // Blocking form of run_write for start-up, tests and benchmarks, outside the loop.
  template <class F>
  auto run_blocking(F fn) {
    return transact(path_, Mode::write, fn);
  }

  // --- The shared record operations ---

  // Brings the file to the current schema (creating it, or migrating one made by an
  // earlier release with every row kept) and prints "[DB] Initialized at {path}".
  // Blocking: start-up only.
  void init_db();
  // Releases the idle connection; the last connection to go folds the log into the file.
  // Call once no operation runs any more (the service's stop). Blocking.
  void close() { keeper_.reset(); }
  // Inserts a scanned photo; the new id, or 0 when its path is catalogued already.
  Task<std::int64_t> insert_photo(const ScannedPhoto& photo);
  // Writes the photo's five analysis columns (all null for nullopt: its image could not
  // be read) and stamps processed_at in the same statement, so that a photo whose
  // analysis failed is not offered again. An id without a row changes nothing.
  Task<> update_photo_ai(std::int64_t photo_id, const std::optional<PhotoAnalysis>& analysis);
  // Photos awaiting analysis, lowest ids first; limit < 0 means all.
  Task<std::vector<PendingPhoto>> get_unprocessed_photos(std::int64_t limit = 64);
  Task<std::int64_t> create_session(const std::string& folder_path);
  // The eight columns of the session in table order, or null.
  Task<Json> get_session(std::int64_t session_id);
  // Sets exactly the fields `update` holds; nothing when it holds none.
  Task<> update_session(std::int64_t session_id, const SessionUpdate& update);

 private:
  enum class Mode { read, write };

  template <class F>
  auto run_in(Mode mode, F fn) -> Task<std::invoke_result_t<F, Connection&>> {
    static_assert(std::is_trivially_destructible_v<F>,
                  "Catalogue::run_read/run_write: capture by reference ([&]); see above");
    const std::filesystem::path* path = &path_;
    return run_on(pool_, [path, mode, fn]() mutable { return transact(*path, mode, fn); });
  }

  // One connection, one transaction, fn's statements, one commit; a throw leaves the
  // transaction open and the connection's destructor rolls it back. A transaction that
  // another program's lock kept waiting past the busy timeout is rolled back and run
  // again, BUSY_TRIES times in all, before the step ends with busy_message's words.
  template <class F>
  static auto transact(const std::filesystem::path& path, Mode mode, F& fn) {
    for (int attempt = 1;; ++attempt) {
      try {
        return transact_once(path, mode, fn);
      } catch (const DatabaseError& e) {
        if (!e.busy()) throw;
        if (attempt >= BUSY_TRIES) throw DatabaseError(busy_message(path, e.what()), true);
      }
    }
  }

  static constexpr int BUSY_TRIES = 4;
  static std::string busy_message(const std::filesystem::path& path, const std::string& why);

  template <class F>
  static auto transact_once(const std::filesystem::path& path, Mode mode, F& fn) {
    Connection c(path);
    if (mode == Mode::write) {
      c.begin_write();
    } else {
      c.begin_read();
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      fn(c);
      c.commit();
    } else {
      auto result = fn(c);
      c.commit();
      return result;
    }
  }

  std::filesystem::path path_;
  asio::thread_pool& pool_;
  std::unique_ptr<Connection> keeper_;
};

// Synchronous forms of the operations, for code already running on a catalogue thread.
std::int64_t insert_photo_on(Connection& c, const ScannedPhoto& photo);

// Local time as YYYY-MM-DDTHH:MM:SS.ffffff (fraction left off when zero).
std::string local_iso_now();
// Microseconds since the Unix epoch: the clock that orders moments written by different
// processes, which local time does not across a change of the clocks.
std::int64_t unix_micros_now();

}  // namespace nimbrel
