/*
 * Finds the photos that await scene analysis, going by a null processed_at. Only pass_over_videos
 * looks at media_kind, so it has to run before the other two, or rows of other kinds are counted
 * and offered as well.
 */
#include "database/analysis_store.h"

namespace nimbrel {

Task<std::int64_t> pass_over_videos(Catalogue& catalogue) {
  co_return co_await catalogue.run_write([](Connection& c) {
    return c.execute(
        "UPDATE photos SET processed_at = datetime('now') "
        "WHERE processed_at IS NULL AND media_kind <> 'photo'");
  });
}

Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.integer_of("SELECT COUNT(*) FROM photos WHERE processed_at IS NULL");
  });
}

Task<std::vector<PendingPhoto>> get_unprocessed_photos_after(Catalogue& catalogue,
                                                             std::int64_t limit,
                                                             std::int64_t after_id) {
  // The integers can be captured by value because they are trivially destructible, as run_in
  // demands. With 3, 5 and 9 unstamped, after_id 5 gives only 9.
  co_return co_await catalogue.run_read([limit, after_id](Connection& c) {
    std::vector<PendingPhoto> photos;
    c.for_each_row(
        "SELECT id, path FROM photos WHERE processed_at IS NULL AND id > ? ORDER BY id LIMIT ?",
        {after_id, limit}, [&photos](const RowView& row) {
          photos.push_back({row.integer(0), std::string(row.text(1))});
        });
    return photos;
  });
}

}  // namespace nimbrel
