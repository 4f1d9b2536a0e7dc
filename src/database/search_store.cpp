/*
 * Reads photos back for search: their perceptual hashes, their cards, and their embeddings with
 * the stamp of the analysis. Each operation builds a callback over one Connection and awaits
 * run_read, so what the callbacks capture by reference outlives the read. Reads that take a list
 * of ids go through for_each_slice, which splits the list over several statements. Embeddings are
 * streamed row by row as views into the current row, while hashes, cards and stamps are copied out
 * and returned.
 */
#include "database/search_store.h"

#include <algorithm>

namespace nimbrel {
namespace {

// SQLite accepts at most 32,766 bound values per statement; lists go in slices.
constexpr std::size_t IDS_PER_STATEMENT = 500;

// Three gives "?, ?, ?" and zero gives an empty string.
std::string placeholders(std::size_t n) {
  std::string marks;
  for (std::size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

// Runs `sql_head + " IN (...)" + sql_tail` for every slice of `ids` in turn.
void for_each_slice(Connection& c, const std::vector<std::int64_t>& ids, const std::string& head,
                    const std::string& tail, const std::function<void(const RowView&)>& fn) {
  // 1,200 ids run as three statements of 500, 500 and 200; an empty list runs none, so fn is not
  // called.
  for (std::size_t start = 0; start < ids.size(); start += IDS_PER_STATEMENT) {
    const std::size_t n = std::min(IDS_PER_STATEMENT, ids.size() - start);
    // The ids are the sole bound values, so head and tail can carry no placeholders of their own,
    // and head has to end with the column that IN tests.
    Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                  ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::string sql = head;
    sql += " IN (";
    sql += placeholders(n);
    sql += ")";
    sql += tail;
    c.for_each_row(sql, params, fn);
  }
}

// Expects the columns id, processed_at and embedding in that order. The stamp is read without a
// null check, so the queries that feed this filter out rows without one. Both texts are views into
// the row: a callback that wants to keep either has to copy it.
StoredEmbeddingView embedding_view(const RowView& row) {
  StoredEmbeddingView view;
  view.id = row.integer(0);
  view.processed_at = row.text(1);
  if (!row.is_null(2)) view.clip_embedding = row.text(2);
  return view;
}

}  // namespace

Task<std::vector<PhotoHash>> list_photo_hashes(Catalogue& catalogue) {
  auto read = [](Connection& c) {
    std::vector<PhotoHash> out;
    // Served by the hash index alone; CAST keeps a hash stored as a blob comparable with
    // the same text, as the exact grouping reads it.
    c.for_each_row(
        "SELECT id, CAST(perceptual_hash AS TEXT) FROM photos WHERE perceptual_hash IS NOT NULL "
        "ORDER BY id",
        {}, [&out](const RowView& row) {
          out.push_back(PhotoHash{row.integer(0), std::string(row.text(1))});
        });
    return out;
  };
  co_return co_await catalogue.run_read(read);
}

Task<std::vector<PhotoCard>> get_photo_cards(Catalogue& catalogue,
                                             const std::vector<std::int64_t>& ids) {
  auto read = [&ids](Connection& c) {
    std::vector<PhotoCard> out;
    for_each_slice(c, ids,
                   "SELECT id, path, filename, taken_at, file_size, width, height, quality_score, "
                   "CAST(perceptual_hash AS TEXT), camera_make, camera_model FROM photos WHERE id",
                   "", [&out](const RowView& row) {
                     PhotoCard card;
                     card.id = row.integer(0);
                     card.path = std::string(row.text(1));
                     card.filename = std::string(row.text(2));
                     card.taken_at = row.optional_text(3);
                     card.file_size = row.optional_integer(4);
                     card.width = row.optional_integer(5);
                     card.height = row.optional_integer(6);
                     card.quality_score = row.optional_real(7);
                     card.perceptual_hash = row.optional_text(8);
                     card.camera_make = row.optional_text(9);
                     card.camera_model = row.optional_text(10);
                     out.push_back(std::move(card));
                   });
    // Each slice returns its rows in no promised order, so the order by id is made here, over all
    // slices together. An id repeated within one slice gives one card, but repeated across two
    // slices it gives two.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  };
  co_return co_await catalogue.run_read(read);
}

Task<> for_each_analysed_embedding(Catalogue& catalogue,
                                   const std::function<void(const StoredEmbeddingView&)>& fn) {
  auto read = [&fn](Connection& c) {
    c.for_each_row(
        // A plain scan in id order: the "+" keeps the stamp index out of a read of every row.
        "SELECT id, processed_at, CAST(clip_embedding AS TEXT) FROM photos "
        "WHERE +processed_at IS NOT NULL ORDER BY id",
        {}, [&fn](const RowView& row) { fn(embedding_view(row)); });
  };
  co_await catalogue.run_read(read);
}

Task<AnalysedSince> list_analysed_since(Catalogue& catalogue, const std::string& since,
                                        std::size_t known_at_since, std::int64_t known_highest_id) {
  auto read = [&since, known_at_since, known_highest_id](Connection& c) {
    AnalysedSince out;
    out.highest_photo_id = c.integer_of("SELECT MAX(id) FROM photos");
    // Both tests have to hold before the photos at `since` are skipped. Say the caller knew 40
    // photos at that stamp and a highest id of 900: a new photo 901 fails the first test, and a
    // deletion that leaves 39 at the stamp fails the second. With the default zeros, a catalogue
    // whose highest id is above zero takes the inclusive query.
    const bool same_at_since = out.highest_photo_id <= known_highest_id &&
                               c.integer_of("SELECT COUNT(*) FROM photos WHERE processed_at = ?",
                                            {since}) == static_cast<std::int64_t>(known_at_since);
    // Stamps are compared as text, so "later" holds only while they are all written in one format
    // that sorts by time.
    const char* sql = same_at_since ? "SELECT id, processed_at FROM photos WHERE processed_at > ?"
                                    : "SELECT id, processed_at FROM photos WHERE processed_at >= ?";
    c.for_each_row(sql, {since}, [&out](const RowView& row) {
      out.analysed.emplace_back(row.integer(0), std::string(row.text(1)));
    });
    // Ids are unique, so sorting the pairs orders them by id and the stamp never decides.
    std::sort(out.analysed.begin(), out.analysed.end());
    return out;
  };
  co_return co_await catalogue.run_read(read);
}

// A null stamp satisfies no comparison, so unanalysed photos are not counted. If ten photos
// matched and one is analysed again with a later stamp, the count becomes nine.
Task<std::int64_t> count_analysed_through(Catalogue& catalogue, const std::string& stamp,
                                          std::int64_t highest_id) {
  auto read = [&stamp, highest_id](Connection& c) {
    return c.integer_of("SELECT COUNT(*) FROM photos WHERE processed_at <= ? AND id <= ?",
                        {stamp, highest_id});
  };
  co_return co_await catalogue.run_read(read);
}

// Ids that are gone or not analysed are skipped without a call. Unlike the cards, rows are not
// sorted, so fn has to go by view.id and not by position in `ids`.
Task<> for_each_embedding_of(Catalogue& catalogue, const std::vector<std::int64_t>& ids,
                             const std::function<void(const StoredEmbeddingView&)>& fn) {
  auto read = [&ids, &fn](Connection& c) {
    for_each_slice(c, ids,
                   "SELECT id, processed_at, CAST(clip_embedding AS TEXT) FROM photos "
                   "WHERE processed_at IS NOT NULL AND id",
                   "", [&fn](const RowView& row) { fn(embedding_view(row)); });
  };
  co_await catalogue.run_read(read);
}

}  // namespace nimbrel
