/*
 * Reads the photos that can be compared, writes their group marks and reads the groups back. A
 * group has no table of its own: it is the set of photos sharing a duplicate_group number, with
 * is_best_in_group telling the kept ones apart. A rewrite must clear the marks before setting new
 * ones, within the same write transaction, or the clearing would wipe the new groups.
 */
#include "database/duplicates_store.h"

namespace nimbrel {

Task<std::vector<HashedPhoto>> list_hashed_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::vector<HashedPhoto> photos;
    // CAST keeps a hash stored as a blob comparable with the same text.
    c.for_each_row(
        "SELECT id, CAST(perceptual_hash AS TEXT), quality_score, width, height, file_size, "
        "path, filename, file_hash, taken_at, camera_make, camera_model "
        "FROM photos WHERE perceptual_hash IS NOT NULL ORDER BY id",
        {}, [&photos](const RowView& row) {
          HashedPhoto p;
          p.id = row.integer(0);
          // The WHERE clause excludes null hashes, so no null test is needed. A null path or
          // filename below becomes an empty string, whereas the optional fields keep null
          // distinct.
          p.perceptual_hash = std::string(row.text(1));
          p.quality_score = row.optional_real(2);
          p.width = row.optional_integer(3);
          p.height = row.optional_integer(4);
          p.file_size = row.optional_integer(5);
          p.path = std::string(row.text(6));
          p.filename = std::string(row.text(7));
          p.file_hash = row.optional_text(8);
          p.taken_at = row.optional_text(9);
          p.camera_make = row.optional_text(10);
          p.camera_model = row.optional_text(11);
          photos.push_back(std::move(p));
        });
    return photos;
  });
}

void clear_duplicate_marks_on(Connection& c) {
  c.execute("UPDATE photos SET duplicate_group = NULL, is_best_in_group = 0");
}

// To store photos 10 and 11 as group 3 with 10 kept, call it with (10, 3, true) and (11, 3,
// false). An id without a row changes nothing.
void mark_duplicate_on(Connection& c, std::int64_t photo_id, std::int64_t group, bool kept) {
  c.execute("UPDATE photos SET duplicate_group = ?, is_best_in_group = ? WHERE id = ?",
            {group, kept ? 1 : 0, photo_id});
}

Task<std::vector<StoredDuplicateGroup>> list_duplicate_groups(Catalogue& catalogue,
                                                              std::int64_t limit) {
  co_return co_await catalogue.run_read([limit](Connection& c) {
    std::vector<StoredDuplicateGroup> groups;
    c.for_each_row(
        "SELECT duplicate_group, COUNT(*) AS count FROM photos WHERE duplicate_group IS NOT NULL "
        "GROUP BY duplicate_group ORDER BY count DESC LIMIT ?",
        {limit}, [&groups](const RowView& row) {
          // The number stays a Json value so that it is bound again below with the type it was
          // stored in.
          groups.push_back(StoredDuplicateGroup{row.value(0), row.integer(1), {}});
        });
    // One further query runs per group, so 20 groups take 21 statements. All share one read
    // transaction, which keeps each count in step with its photos.
    for (auto& g : groups) {
      g.photos = c.query(
          "SELECT id, filename, taken_at, quality_score, is_best_in_group, file_size FROM photos "
          "WHERE duplicate_group = ? ORDER BY is_best_in_group DESC, quality_score DESC NULLS LAST",
          {g.group_id});
    }
    return groups;
  });
}

}  // namespace nimbrel
