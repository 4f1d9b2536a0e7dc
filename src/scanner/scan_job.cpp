#include "scanner/scan_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <unordered_set>

#include "common/errors.h"
#include "common/json_text.h"
#include "database/catalogue_store.h"
#include "database/scan_failures.h"
#include "scanner/batch_reader.h"
#include "scanner/folder_listing.h"
#include "scanner/photo_reader.h"

namespace nimbrel {

namespace {

using PathSet = std::unordered_set<std::string>;

// total must not be zero; scan_folder returns before any batch when the listing is empty. 50 of
// 400 gives 12.5.
double percent_of(std::int64_t scanned, std::int64_t total) {
  return round_to(static_cast<double>(scanned) / static_cast<double>(total) * 100.0, 1);
}

// --- Session fields and progress events, members in the order the page expects ---

SessionUpdate done_fields(std::optional<std::int64_t> total_files, std::int64_t scanned) {
  // finished_at stays unset here; only finished_fields fills it in. The two early endings use this
  // form directly and so pass no finishing time.
  return {.status = "done", .total_files = total_files, .scanned = scanned, .finished_at = {}};
}

SessionUpdate scanning_fields(std::int64_t total) {
  return {.status = "scanning", .total_files = total, .scanned = {}, .finished_at = {}};
}

SessionUpdate scanned_fields(std::int64_t scanned) {
  return {.status = {}, .total_files = {}, .scanned = scanned, .finished_at = {}};
}

SessionUpdate finished_fields(std::int64_t scanned) {
  SessionUpdate update = done_fields(std::nullopt, scanned);
  update.finished_at = local_iso_now();
  return update;
}

Json nothing_to_scan_event() {
  Json e = Json::object();
  e["status"] = "done";
  e["total"] = 0;
  e["scanned"] = 0;
  e["message"] = "Nema slika u folderu.";
  return e;
}

Json start_event(std::int64_t total, std::int64_t skipped) {
  Json e = Json::object();
  e["status"] = "scanning";
  e["total"] = total;
  // Progress starts at the skipped files, not at zero. With 400 files of which 100 are catalogued,
  // scanned and skipped are 100 and new is 300.
  e["scanned"] = skipped;
  e["skipped"] = skipped;
  e["new"] = total - skipped;
  return e;
}

Json nothing_new_event(std::int64_t total) {
  Json e = Json::object();
  e["status"] = "done";
  e["total"] = total;
  // Every file counts as scanned, although none was read in this run.
  e["scanned"] = total;
  e["percent"] = 100.0;
  e["message"] = "Sve " + std::to_string(total) + " slika već scanirano.";
  return e;
}

Json batch_event(std::int64_t total, std::int64_t scanned) {
  Json e = Json::object();
  e["status"] = "scanning";
  e["total"] = total;
  e["scanned"] = scanned;
  e["percent"] = percent_of(scanned, total);
  return e;
}

Json finished_event(std::int64_t total, std::int64_t scanned, std::int64_t skipped) {
  Json e = Json::object();
  e["status"] = "done";
  e["total"] = total;
  e["scanned"] = scanned;
  e["skipped"] = skipped;
  // Set outright rather than computed: by now each listed file has been skipped, stored or
  // recorded as a failure.
  e["percent"] = 100.0;
  return e;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The files still to read, in listing order.
std::vector<std::string> not_yet_catalogued(const std::vector<std::string>& files,
                                            const PathSet& catalogued) {
  std::vector<std::string> fresh;
  for (const auto& file : files) {
    // Records hold paths with links resolved, so a listed path must be resolved the same way
    // before the lookup, or a folder reached through a link would look new. Files that failed in
    // an earlier scan got no photo record from it, so a resumed scan tries them again.
    if (!catalogued.contains(resolved_path(file))) fresh.push_back(file);
  }
  return fresh;
}

Task<> scan_session(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                    const std::string& folder_path, std::int64_t session_id, bool resume) {
  // Listing and path resolution touch the disk for every file; they run on the pool
  // so that other requests keep being served meanwhile.
  const std::vector<std::string> files = co_await run_on(pool, [&folder_path] {
    if (!exists(folder_path))
      throw Error(ErrorKind::invalid_input, "Folder ne postoji: " + folder_path);
    return list_image_files(folder_path);
  });
  const auto total = static_cast<std::int64_t>(files.size());
  // The files it fails on now are met again below.
  co_await forget_scan_failures(catalogue, session_id);

  if (total == 0) {
    co_await catalogue.update_session(session_id, done_fields(0, 0));
    co_await out.emit(nothing_to_scan_event());
    co_return;
  }

  std::vector<std::string> fresh;
  if (resume) {
    const PathSet catalogued = co_await list_catalogued_paths(catalogue);
    fresh = co_await run_on(
        pool, [&files, &catalogued] { return not_yet_catalogued(files, catalogued); });
  } else {
    fresh = files;
  }
  const std::int64_t skipped = total - static_cast<std::int64_t>(fresh.size());

  co_await catalogue.update_session(session_id, scanning_fields(total));
  co_await out.emit(start_event(total, skipped));

  if (fresh.empty()) {
    co_await catalogue.update_session(session_id, done_fields(std::nullopt, total));
    co_await out.emit(nothing_new_event(total));
    co_return;
  }

  std::int64_t scanned = skipped;
  const auto loop = co_await asio::this_coro::executor;
  for (std::size_t start = 0; start < fresh.size(); start += SCAN_BATCH_SIZE) {
    const std::size_t end = std::min(fresh.size(), start + SCAN_BATCH_SIZE);
    // Files of the batch are read several at once on the pool; each record is
    // inserted, in listing order, as soon as it and the ones before it are ready.
    BatchReader reader(pool, loop,
                       std::vector<std::string>(fresh.begin() + static_cast<std::ptrdiff_t>(start),
                                                fresh.begin() + static_cast<std::ptrdiff_t>(end)));
    for (std::size_t i = 0; i < reader.size(); ++i) {
      const FileReading reading = co_await reader.take(i);
      if (reading.photo) {
        co_await catalogue.insert_photo(*reading.photo);
      } else {
        // Named, not a braced temporary: g++ 12 destroys those twice inside co_await.
        const ScanFailure failure{fresh[start + i], reading.error};
        co_await record_scan_failure(catalogue, session_id, failure);
      }
      ++scanned;
    }
    co_await catalogue.update_session(session_id, scanned_fields(scanned));
    co_await out.emit(batch_event(total, scanned));
    co_await yield_to_loop();
  }

  co_await catalogue.update_session(session_id, finished_fields(scanned));
  co_await out.emit(finished_event(total, scanned, skipped));
}

}  // namespace

Task<> scan_folder(EventSink& out, Catalogue& catalogue, asio::thread_pool& pool,
                   std::string folder_path, std::int64_t session_id, bool resume) {
  // A scan that fails (a catalogue another program kept locked, a disk gone) ends its
  // session as failed, with the time, rather than leaving it "scanning" for good. A scan
  // whose page went away is only paused: its next run goes on from where it stopped.
  std::exception_ptr failure;
  try {
    co_await scan_session(out, catalogue, pool, folder_path, session_id, resume);
  } catch (const ClientGone&) {
    throw;
  } catch (const Error& e) {
    // A folder that is not there leaves the session as it was: nothing of it ran.
    if (e.kind() == ErrorKind::invalid_input) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    SessionUpdate ended{.status = "error", .total_files = {}, .scanned = {}, .finished_at = {}};
    ended.finished_at = local_iso_now();
    co_await catalogue.update_session(session_id, ended);
  } catch (const std::exception& e) {
    std::cout << "[Scanner] Session " << session_id << " could not be marked as ended: " << e.what()
              << std::endl;
  }
  std::rethrow_exception(failure);
}

}  // namespace nimbrel
