#include "database/duplicates_store.h"

namespace nimbrel {

Task<std::vector<HashedPhoto>> list_hashed_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    std::vector<HashedPhoto> photos;
    // CAST keeps a hash stored as a blob comparable with the same text.
    c.for_each_row(
        "SELECT id, CAST(perceptual_hash AS TEXT), quality_score, width, height, file_size "
        "FROM photos WHERE perceptual_hash IS NOT NULL ORDER BY id",
        {}, [&photos](const RowView& row) {
          photos.push_back(HashedPhoto{row.integer(0), std::string(row.text(1)),
                                       row.optional_real(2), row.optional_integer(3),
                                       row.optional_integer(4), row.optional_integer(5)});
        });
    return photos;
  });
}

void clear_duplicate_marks_on(Connection& c) {
  c.execute("UPDATE photos SET duplicate_group = NULL, is_best_in_group = 0");
}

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
          groups.push_back(StoredDuplicateGroup{row.value(0), row.integer(1), {}});
        });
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
