#include "database/analysis_store.h"

namespace nimbrel {

Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.query_one("SELECT COUNT(*) AS n FROM photos WHERE processed_at IS NULL")["n"]
        .get<std::int64_t>();
  });
}

Task<std::vector<PendingPhoto>> next_unprocessed_photos(Catalogue& catalogue, std::int64_t limit) {
  co_return co_await catalogue.run_read([limit](Connection& c) {
    std::vector<PendingPhoto> photos;
    c.for_each_row("SELECT id, path FROM photos WHERE processed_at IS NULL ORDER BY id LIMIT ?",
                   {limit}, [&photos](const RowView& row) {
                     photos.push_back({row.integer(0), std::string(row.text(1))});
                   });
    return photos;
  });
}

Task<> store_photo_analysis(Catalogue& catalogue, std::int64_t photo_id,
                            const std::optional<PhotoAnalysis>& analysis) {
  Params params;
  if (analysis) {
    params = {analysis->clip_embedding, analysis->clip_labels,   analysis->blur_score,
              analysis->brightness,     analysis->quality_score, photo_id};
  } else {
    params = {nullptr, nullptr, nullptr, nullptr, nullptr, photo_id};
  }
  co_await catalogue.run_write([&params](Connection& c) {
    c.execute(
        "UPDATE photos SET clip_embedding = ?, clip_labels = ?, blur_score = ?, brightness = ?, "
        "quality_score = ?, processed_at = datetime('now') WHERE id = ?",
        params);
  });
}

}  // namespace nimbrel
