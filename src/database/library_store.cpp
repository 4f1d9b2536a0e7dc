/*
 * Builds the read-only answers about the whole library: counts, filtered photo pages, filter
 * choices, one photo's facts and duplicate groups. Each operation passes a lambda to run_read,
 * fills a result from the rows and returns it through the coroutine. The filtered operations get
 * their condition from where_clause, which writes the SQL text and appends the bound values in the
 * same order, so text and values have to travel together, and the query has to call the photos
 * table p. Queries that return whole photos begin with SUMMARY_COLUMNS, so that summary_of can
 * decode them by position.
 */
#include "database/library_store.h"

#include <algorithm>
#include <functional>
#include <map>

namespace nimbrel {

namespace {

// The columns every photo listing reads, in the order summary_of() takes them.
const char* const SUMMARY_COLUMNS =
    "p.id, p.path, p.filename, p.taken_at, p.width, p.height, p.file_size, p.quality_score, "
    "p.event_id";
// Has to equal the number of columns in SUMMARY_COLUMNS: photo_detail and duplicate_details read
// their own extra columns from this index on, so a summary column added without raising it shifts
// every field after it.
constexpr int SUMMARY_COUNT = 9;

PhotoSummary summary_of(const RowView& r) {
  PhotoSummary s;
  s.id = r.integer(0);
  s.path = std::string(r.text(1));
  s.filename = std::string(r.text(2));
  s.taken_at = r.optional_text(3);
  s.width = r.optional_integer(4);
  s.height = r.optional_integer(5);
  s.file_size = r.optional_integer(6);
  s.quality_score = r.optional_real(7);
  s.event_id = r.optional_integer(8);
  return s;
}

// Being true for every row, it lets each filter append " AND ..." without asking whether it is the
// first. library_facets also compares against this text to learn that no filter is left.
constexpr std::string_view NO_CONDITION = " WHERE 1 = 1";

// The WHERE clause of a filtered listing; only fixed texts reach the SQL, values are bound.
std::string where_clause(const PhotoFilter& f, Params& params) {
  std::string where(NO_CONDITION);
  if (f.event_id) {
    where += " AND p.event_id = ?";
    params.emplace_back(*f.event_id);
  }
  // A subquery rather than a join: a photo with two faces of the same person still comes out once,
  // which keeps counts and pages right.
  if (f.person_id) {
    where += " AND p.id IN (SELECT photo_id FROM faces WHERE person_id = ?)";
    params.emplace_back(*f.person_id);
  }
  if (f.year) {
    // Years are written with four digits in taken_at. The texts that start with YYYY are
    // exactly those in [YYYY, YYY(Y+1)) in byte order, the last digit's successor being
    // the next character; the range lets the taken_at index find them in a large library
    // where the prefix test alone reads every row.
    std::string year = std::to_string(*f.year);
    while (year.size() < 4) year.insert(year.begin(), '0');
    // For 2023 the range is "2023" up to "2024"; for 2019 it is "2019" up to "201:", since ':'
    // follows '9' in ASCII.
    std::string after = year;
    ++after.back();
    where += " AND p.taken_at >= ? AND p.taken_at < ? AND substr(p.taken_at, 1, 4) = ?";
    params.emplace_back(year);
    params.emplace_back(after);
    // Bound again for the substr test. A year of five digits can never equal four characters, so
    // it matches no photo.
    params.emplace_back(year);
  }
  // A photo without an event has a NULL event_id, which no IN list matches, so a category filter
  // leaves it out.
  if (f.category) {
    where += " AND p.event_id IN (SELECT id FROM events WHERE category = ?)";
    params.emplace_back(*f.category);
  }
  return where;
}

}  // namespace

Task<LibraryCounts> library_counts(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    LibraryCounts n;
    // Kept by triggers in the transactions that change the rows (database/status_counts).
    c.for_each_row("SELECT name, n FROM status_counts", {}, [&n](const RowView& r) {
      // A name that matches none of these is ignored, and a count with no row keeps its default of
      // 0.
      const std::string_view name = r.text(0);
      const std::int64_t value = r.integer(1);
      if (name == "photos")
        n.photos = value;
      else if (name == "analysed")
        n.analysed = value;
      else if (name == "searched_for_faces")
        n.searched_for_faces = value;
      else if (name == "faces")
        n.faces = value;
      else if (name == "people")
        n.people = value;
      else if (name == "events")
        n.events = value;
      else if (name == "duplicate_groups")
        n.duplicate_groups = value;
    });
    // The highest id is taken as the latest session. With no sessions the callback does not run
    // and last_session stays empty.
    c.for_each_row(
        "SELECT id, folder_path, total_files, scanned, status, started_at, finished_at "
        "FROM scan_sessions ORDER BY id DESC LIMIT 1",
        {}, [&n](const RowView& r) {
          SessionSummary s;
          s.id = r.integer(0);
          s.folder_path = std::string(r.text(1));
          s.total_files = r.integer(2);
          s.scanned = r.integer(3);
          s.status = std::string(r.text(4));
          s.started_at = r.optional_text(5);
          s.finished_at = r.optional_text(6);
          n.last_session = std::move(s);
        });
    return n;
  });
}

Task<PhotoPage> list_photos(Catalogue& catalogue, const PhotoFilter& filter, std::int64_t offset,
                            std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so the clamp is what bounds a page: 0
  // becomes 1 and 9999 becomes 500.
  limit = std::clamp<std::int64_t>(limit, 1, MAX_PHOTO_PAGE);
  offset = std::max<std::int64_t>(offset, 0);
  // The filter is held by reference here and in the coroutine itself, so the caller's object has
  // to outlive the task.
  co_return co_await catalogue.run_read([&filter, offset, limit](Connection& c) {
    PhotoPage page;
    Params params;
    const std::string where = where_clause(filter, params);
    c.for_each_row("SELECT COUNT(*) FROM photos p" + where, params,
                   [&page](const RowView& r) { page.total = r.integer(0); });
    // Appended only after the count has run, because that query has no placeholders for them. For
    // year 2023, limit 50 and offset 100 the values are "2023", "2024", "2023", 50, 100.
    params.emplace_back(limit);
    params.emplace_back(offset);
    // The id settles ties between photos taken in the same second; without it, neighbouring pages
    // could repeat or skip a photo.
    c.for_each_row(std::string("SELECT ") + SUMMARY_COLUMNS + " FROM photos p" + where +
                       " ORDER BY p.taken_at DESC NULLS LAST, p.id DESC LIMIT ? OFFSET ?",
                   params, [&page](const RowView& r) { page.photos.push_back(summary_of(r)); });
    return page;
  });
}

// The LEFT JOIN keeps a photo that belongs to no event, with its event name and category absent.
// An id that is not catalogued gives an empty optional.
Task<std::optional<PhotoDetail>> photo_detail(Catalogue& catalogue, std::int64_t photo_id) {
  co_return co_await catalogue.run_read([photo_id](Connection& c) {
    std::optional<PhotoDetail> found;
    c.for_each_row(std::string("SELECT ") + SUMMARY_COLUMNS +
                       ", p.camera_make, p.camera_model, p.gps_lat, p.gps_lon, e.name, e.category, "
                       "p.duplicate_group, p.is_best_in_group, p.scanned_at, p.processed_at "
                       "FROM photos p LEFT JOIN events e ON e.id = p.event_id WHERE p.id = ?",
                   {photo_id}, [&found](const RowView& r) {
                     PhotoDetail d;
                     d.photo = summary_of(r);
                     // From here the fields are read in the order the SELECT lists them; a column
                     // moved there has to move here too.
                     int i = SUMMARY_COUNT;
                     d.camera_make = r.optional_text(i++);
                     d.camera_model = r.optional_text(i++);
                     d.gps_lat = r.optional_real(i++);
                     d.gps_lon = r.optional_real(i++);
                     d.event_name = r.optional_text(i++);
                     d.event_category = r.optional_text(i++);
                     d.duplicate_group = r.optional_integer(i++);
                     // The column is looked at twice, so the index advances separately afterwards.
                     // NULL counts as not best.
                     d.is_best_in_group = r.is_number(i) && r.integer(i) == 1;
                     ++i;
                     d.scanned_at = r.optional_text(i++);
                     d.processed_at = r.optional_text(i++);
                     found = std::move(d);
                   });
    return found;
  });
}

// With year 2023 and event 7 set, the years are counted within event 7 and the events within 2023,
// so the user can switch either choice without first clearing it.
Task<LibraryFacets> library_facets(Catalogue& catalogue, const PhotoFilter& filter) {
  co_return co_await catalogue.run_read([&filter](Connection& c) {
    LibraryFacets f;
    // Each list is counted under every filter but its own.
    const auto others = [&filter](auto drop) {
      PhotoFilter narrowed = filter;
      drop(narrowed);
      return narrowed;
    };
    Params params;
    std::string where = where_clause(others([](PhotoFilter& n) { n.year.reset(); }), params);
    // Counted here as the taken_at index streams by: SQLite's GROUP BY on the year sorts
    // every photo first, four times slower at a million photos.
    std::map<std::int64_t, std::int64_t, std::greater<>> years;
    c.for_each_row("SELECT CAST(substr(p.taken_at, 1, 4) AS INTEGER) FROM photos p" + where +
                       " AND p.taken_at IS NOT NULL AND p.taken_at != ''",
                   params, [&years](const RowView& r) { ++years[r.integer(0)]; });
    for (const auto& [year, count] : years) f.years.push_back({year, count});
    // Reuses the condition without the year, as a year filter would exclude every undated photo.
    // NULL and empty texts are counted here and skipped above, so no photo is counted in both.
    f.undated = c.integer_of(
        "SELECT COUNT(*) FROM photos p" + where + " AND (p.taken_at IS NULL OR p.taken_at = '')",
        params);

    // where_clause only appends, so values left from the previous list would bind to the wrong
    // placeholders.
    params.clear();
    where = where_clause(others([](PhotoFilter& n) { n.category.reset(); }), params);
    // Photos are counted per event along idx_photos_event first, so each event's row is
    // read once rather than once per photo.
    c.for_each_row(
        "SELECT e.category, SUM(c.n) AS n FROM (SELECT p.event_id, COUNT(*) AS n FROM photos p" +
            where + " GROUP BY p.event_id) c JOIN events e ON e.id = c.event_id " +
            "WHERE e.category IS NOT NULL AND e.category != '' GROUP BY e.category " +
            "ORDER BY n DESC, e.category",
        params, [&f](const RowView& r) {
          // Two events of one category with 30 and 12 photos arrive here as a single row of 42.
          f.categories.push_back({std::string(r.text(0)), r.integer(1)});
        });

    params.clear();
    where = where_clause(others([](PhotoFilter& n) { n.event_id.reset(); }), params);
    // Grouping by id keeps events of the same name apart. SQLite sorts NULL first, which puts
    // events without a start date at the top.
    c.for_each_row(
        "SELECT e.id, e.name, COUNT(*) FROM photos p JOIN events e ON e.id = p.event_id" + where +
            " GROUP BY e.id ORDER BY e.start_date, e.id",
        params, [&f](const RowView& r) {
          f.events.push_back({r.integer(0), r.optional_text(1), r.integer(2)});
        });

    params.clear();
    // Counted from idx_faces_person_photo alone. A face's photo always exists (the key
    // removes its faces with it), so the photos are read only to apply the other
    // filters; joining them unfiltered reads a scattered photo row per face.
    where = where_clause(others([](PhotoFilter& n) { n.person_id.reset(); }), params);
    where = where == NO_CONDITION ? std::string()
                                  : " AND fa.photo_id IN (SELECT p.id FROM photos p" + where + ")";
    // DISTINCT counts a photo once even when two of its faces are assigned to the same person.
    c.for_each_row(
        "SELECT pe.id, pe.name, COUNT(DISTINCT fa.photo_id) AS n FROM faces fa "
        "JOIN people pe ON pe.id = fa.person_id WHERE 1 = 1" +
            where + " GROUP BY pe.id ORDER BY n DESC, pe.id",
        params, [&f](const RowView& r) {
          f.people.push_back({r.integer(0), r.optional_text(1), r.integer(2)});
        });
    return f;
  });
}

// Shares where_clause with list_photos, so the same filter selects the same photos, but here
// without any page limit.
Task<std::vector<std::int64_t>> photo_ids_matching(Catalogue& catalogue,
                                                   const PhotoFilter& filter) {
  co_return co_await catalogue.run_read([&filter](Connection& c) {
    std::vector<std::int64_t> ids;
    Params params;
    const std::string where = where_clause(filter, params);
    c.for_each_row("SELECT p.id FROM photos p" + where + " ORDER BY p.id", params,
                   [&ids](const RowView& r) { ids.push_back(r.integer(0)); });
    return ids;
  });
}

// Picks the groups first and then runs one query per group, so that the limit counts groups and
// never cuts one short. The limit is passed on as given: 0 returns nothing.
Task<std::vector<DuplicateGroupDetail>> duplicate_details(Catalogue& catalogue,
                                                          std::int64_t limit) {
  co_return co_await catalogue.run_read([limit](Connection& c) {
    std::vector<DuplicateGroupDetail> groups;
    c.for_each_row(
        "SELECT duplicate_group, COUNT(*) AS n FROM photos WHERE duplicate_group IS NOT NULL "
        "GROUP BY duplicate_group ORDER BY n DESC, duplicate_group LIMIT ?",
        {limit}, [&groups](const RowView& r) {
          // Members start empty and are filled in the loop below, which keeps the groups in this
          // order, largest first.
          groups.push_back({r.integer(0), {}});
        });
    for (auto& g : groups) {
      c.for_each_row(std::string("SELECT ") + SUMMARY_COLUMNS +
                         ", p.camera_model, p.is_best_in_group, p.camera_make, p.file_hash "
                         "FROM photos p "
                         "WHERE p.duplicate_group = ? ORDER BY p.is_best_in_group DESC, "
                         "p.quality_score DESC NULLS LAST, p.id",
                     {g.group_id}, [&g](const RowView& r) {
                       DuplicateMember m;
                       m.photo = summary_of(r);
                       m.camera_model = r.optional_text(SUMMARY_COUNT);
                       m.is_best_in_group =
                           r.is_number(SUMMARY_COUNT + 1) && r.integer(SUMMARY_COUNT + 1) == 1;
                       // The offsets follow the SELECT, where the best flag stands between camera
                       // model and make.
                       m.camera_make = r.optional_text(SUMMARY_COUNT + 2);
                       m.file_hash = r.optional_text(SUMMARY_COUNT + 3);
                       g.members.push_back(std::move(m));
                     });
    }
    return groups;
  });
}

}  // namespace nimbrel
