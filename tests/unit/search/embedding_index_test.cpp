// The in-memory embedding matrix against a real catalogue file: what it reads, how it
// keeps up with the catalogue, and how it ranks.
#include "search/embedding_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "api/test_server.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "search/text_search.h"

namespace nimbrel {
namespace {

using testing::TempDir;

// The same vector is passed to successive calls, so a successful parse has to replace what it
// held: after four values, the second call must leave exactly three.
TEST(ParseEmbedding, ReadsTheStoredFormAndRefusesAnythingElse) {
  std::vector<float> v;
  ASSERT_TRUE(parse_embedding("[0.25, -1.0, 3.0517578125e-05, 1e-07]", v));
  EXPECT_EQ(v, (std::vector<float>{0.25f, -1.0f, 3.0517578125e-05f, 1e-07f}));
  ASSERT_TRUE(parse_embedding(" [1,2 ,\n3] ", v));
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3}));
  // An empty list is refused as well as broken text, so an embedding that parses has at least one
  // value. "[1e999]" is a valid JSON number but too large for a float, and must not come through
  // as infinity.
  for (const char* bad : {"", "[]", "[1, 2", "1, 2]", "[1, , 2]", "[1, 2] x", "[nan, 1]", "[inf]",
                          "[1e999]", "{\"a\": 1}", "[\"1\"]", "[1 2]"}) {
    EXPECT_FALSE(parse_embedding(bad, v)) << bad;
  }
}

// Database work runs on sqlite_pool_ and ranking on pool_. Searches go through the index that
// embedding_index_for keeps for catalogue_, so successive searches in one test also exercise how
// that index catches up with changed rows.
class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : catalogue_(dir_.path() / "nimbrel.db", sqlite_pool_) { catalogue_.init_db(); }
  // Both pools are joined while catalogue_ is still alive. Members are destroyed in reverse order,
  // so without this the catalogue would go first, with pool threads possibly still using it.
  ~IndexTest() override {
    pool_.join();
    sqlite_pool_.join();
  }

  // Runs a coroutine to its end on a loop of its own and hands back its result. An exception
  // thrown inside it comes out of future.get(), which the test of a refused query relies on.
  template <class T>
  T await(Task<T> task) {
    asio::io_context loop;
    auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
    loop.run();
    return future.get();
  }

  // A photo as the analysis leaves it; an empty vector stands for an unreadable photo.
  std::int64_t analysed(const std::vector<double>& embedding, const std::string& stamp) {
    return catalogue_.run_blocking([&](Connection& c) {
      // Names are numbered by the rows present, so a test should add its photos before it deletes
      // any. With p0, p1 and p2 stored and p0 deleted, the next name would be p2 again.
      const auto n = c.query_one("SELECT COUNT(*) AS n FROM photos")["n"].get<std::int64_t>();
      const std::string name = "p" + std::to_string(n) + ".jpg";
      c.execute("INSERT INTO photos (path, filename) VALUES (?, ?)", {"/lib/" + name, name});
      const auto id = c.last_insert_rowid();
      set(c, id, embedding, stamp);
      return id;
    });
  }
  void reanalyse(std::int64_t id, const std::vector<double>& embedding, const std::string& stamp) {
    catalogue_.run_blocking([&](Connection& c) { set(c, id, embedding, stamp); });
  }
  // An empty vector stores NULL as the embedding but still sets the stamp. That keeps a photo that
  // was analysed and found unreadable apart from one that is still waiting, whose stamp has not
  // been set.
  static void set(Connection& c, std::int64_t id, const std::vector<double>& embedding,
                  const std::string& stamp) {
    const Json text = embedding.empty() ? Json(nullptr) : Json(json_dumps(Json(embedding)));
    c.execute("UPDATE photos SET clip_embedding = ?, processed_at = ? WHERE id = ?",
              {text, stamp, id});
  }
  void exec(const std::string& sql) {
    catalogue_.run_blocking([&](Connection& c) { c.execute(sql); });
  }

  std::vector<std::pair<std::int64_t, float>> search(const std::vector<float>& query,
                                                     std::int64_t limit = 50) {
    auto hits = await(search_by_embedding(catalogue_, pool_, query, limit));
    std::vector<std::pair<std::int64_t, float>> out;
    for (const auto& h : hits) out.emplace_back(h.card.id, static_cast<float>(h.score));
    return out;
  }
  std::vector<std::int64_t> ids(const std::vector<float>& query, std::int64_t limit = 50) {
    std::vector<std::int64_t> out;
    for (const auto& [id, score] : search(query, limit)) out.push_back(id);
    return out;
  }

  // The order of these members matters: the folder and sqlite_pool_ must exist before catalogue_
  // is built from them, so catalogue_ comes last.
  TempDir dir_;
  asio::thread_pool sqlite_pool_{2};
  asio::thread_pool pool_{2};
  Catalogue catalogue_;
};

// Eight photos are stored and five can be ranked; the unreadable one, the one with two values and
// the one not yet analysed stay out. Against (0, 1, 0) the cosines are 1 for b and d, 0.8 for a,
// and 0 for c and e.
TEST_F(IndexTest, RanksByCosineWithTiesByIdAndHonoursTheLimit) {
  const auto a = analysed({0.6, 0.8, 0.0}, "2026-01-01 10:00:00");
  const auto b = analysed({0.0, 1.0, 0.0}, "2026-01-01 10:00:00");
  const auto c = analysed({2.0, 0.0, 0.0}, "2026-01-01 10:00:01");  // scaled to unit length
  const auto d = analysed({0.0, 1.0, 0.0}, "2026-01-01 10:00:01");  // ties with b
  analysed({}, "2026-01-01 10:00:02");                              // unreadable photo
  analysed({1.0, 0.0}, "2026-01-01 10:00:02");                      // another model's size
  const auto e = analysed({-1.0, 0.0, 0.0}, "2026-01-01 10:00:03");
  const auto unanalysed = catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO photos (path, filename) VALUES ('/lib/new.jpg', 'new.jpg')");
    return c.last_insert_rowid();
  });
  (void)unanalysed;

  const auto hits = search({0.0f, 1.0f, 0.0f});
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].first, b);
  EXPECT_EQ(hits[1].first, d);
  EXPECT_EQ(hits[2].first, a);
  EXPECT_FLOAT_EQ(hits[2].second, 0.8f);
  EXPECT_EQ(hits[3].first, c);  // cosine 0 with both c and e: the lower id first
  EXPECT_EQ(hits[4].first, e);
  // Along the first axis c scores 1 once its length of 2 is divided out, and a scores 0.6. Without
  // that scaling c would score 2.
  EXPECT_EQ(ids({1.0f, 0.0f, 0.0f}, 2), (std::vector<std::int64_t>{c, a}));
  // A limit of zero means no results, not "no limit".
  EXPECT_EQ(ids({1.0f, 0.0f, 0.0f}, 0), (std::vector<std::int64_t>{}));
  EXPECT_EQ(embedding_index_for(catalogue_).size(), 5u);
}

// One index lives through the whole test, and each step changes the catalogue behind its back. The
// order of the steps matters, as each expected list builds on the rows the earlier ones left.
TEST_F(IndexTest, KeepsUpWithAnalysisDeletionsAndAReplacedFile) {
  const auto a = analysed({1.0, 0.0}, "2026-01-01 10:00:00");
  const auto b = analysed({0.0, 1.0}, "2026-01-01 10:00:05");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, b}));

  // Analysed after the first search, in the same second as the last one read and later.
  const auto c = analysed({0.9, 0.1}, "2026-01-01 10:00:05");
  const auto d = analysed({0.8, 0.2}, "2026-01-01 10:00:09");
  // The cosines with (1, 0) are 1 for a, about 0.994 for c, about 0.970 for d and 0 for b. c
  // shares its stamp with b, which was already read, so looking for later stamps alone would miss
  // it.
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, c, d, b}));

  // Analysed again, now looking the other way.
  reanalyse(a, {-1.0, 0.0}, "2026-01-01 10:00:10");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{c, d, b, a}));

  // Deleted: one below the top id (met by the search, which still fills its list), then
  // the top id.
  exec("DELETE FROM photos WHERE id = " + std::to_string(c));
  // Three results are asked for and three remain, so the deleted row must not use up a place in
  // the list.
  EXPECT_EQ(ids({1.0f, 0.0f}, 3), (std::vector<std::int64_t>{d, b, a}));
  exec("DELETE FROM photos WHERE id = " + std::to_string(d));
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{b, a}));
  EXPECT_EQ(embedding_index_for(catalogue_).size(), 2u);

  // Another catalogue file in the same place: read afresh.
  {
    TempDir other_dir;
    asio::thread_pool other_pool(1);
    Catalogue other(other_dir.path() / "nimbrel.db", other_pool);
    other.init_db();
    other.run_blocking([](Connection& c) {
      c.execute(
          "INSERT INTO photos (path, filename, clip_embedding, processed_at) VALUES "
          "('/x/1.jpg', '1.jpg', '[0.0, 1.0]', '2020-01-01 00:00:00'), "
          "('/x/2.jpg', '2.jpg', '[1.0, 0.0]', '2020-01-01 00:00:00')");
    });
    // The pool is joined before the file is moved, so none of its threads is still at work on it.
    other_pool.join();
    std::filesystem::rename(other_dir.path() / "nimbrel.db", dir_.path() / "nimbrel.db");
  }
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(IndexTest, APhotoAnalysedInTheSameSecondAsTheLastReadIsFound) {
  // A lower id than any read, analysed later but stamped the same second: neither a new
  // id nor a later stamp tells it apart, only the number of photos with that stamp.
  const auto waiting = catalogue_.run_blocking([](Connection& c) {
    c.execute("INSERT INTO photos (path, filename) VALUES ('/lib/w.jpg', 'w.jpg')");
    return c.last_insert_rowid();
  });
  const auto a = analysed({1.0, 0.0}, "2026-01-01 10:00:05");
  const auto b = analysed({0.0, 1.0}, "2026-01-01 10:00:05");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, b}));
  // Rows of the newest second may be read again on a refresh; they must then replace themselves
  // and not appear twice.
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, b}));  // nothing new
  reanalyse(waiting, {0.9, 0.1}, "2026-01-01 10:00:05");
  // The waiting photo has the lowest id but ranks second, with a cosine of about 0.994 between a's
  // 1 and b's 0.
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, waiting, b}));
}

TEST_F(IndexTest, ALargeMatrixRanksTheSameWhenItsRowsAreShared) {
  // Enough rows for the second half to go to another worker; the best rows and a tie sit
  // on both sides of the middle.
  constexpr int ROWS = 20000;
  // A fixed seed repeats the same rows from run to run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const std::vector<double> target = {0.5, -0.5, 0.5, -0.5, 0.0, 0.0, 0.0, 0.0};
  // One transaction: run_blocking writes inside BEGIN IMMEDIATE ... COMMIT.
  catalogue_.run_blocking([&](Connection& c) {
    for (int i = 1; i <= ROWS; ++i) {
      std::vector<double> v(8);
      for (auto& x : v) x = normal(rng);
      // Rows 3, 10001 and 19999 get the query's own direction. The table starts empty, so ids
      // follow the insert order and i is also the id the test expects.
      if (i == 3 || i == ROWS / 2 + 1 || i == ROWS - 1) v = target;
      c.execute(
          "INSERT INTO photos (path, filename, clip_embedding, processed_at) "
          "VALUES (?, ?, ?, '2026-01-01 10:00:00')",
          {"/lib/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", json_dumps(Json(v))});
    }
  });
  const std::vector<float> query(target.begin(), target.end());
  // The first three places are known, a tie settled by id; the other two go to random rows and are
  // not checked.
  const auto top = ids(query, 5);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(top.begin(), top.begin() + 3),
            (std::vector<std::int64_t>{3, ROWS / 2 + 1, ROWS - 1}));

  // The search above has already filled this index, so rank() can be called on it directly without
  // a refresh.
  const EmbeddingIndex& index = embedding_index_for(catalogue_);
  ASSERT_EQ(index.size(), static_cast<std::size_t>(ROWS));
  for (const std::size_t limit : {std::size_t{1}, std::size_t{50}, std::size_t{ROWS}}) {
    const auto alone = index.rank(query, limit);
    const auto shared = index.rank(query, limit, &pool_);
    ASSERT_EQ(alone.size(), shared.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(alone[i].id, shared[i].id) << "rank " << i;
      // Scores are compared for equality, not nearness: sharing the rows among workers may not
      // change a single bit. The largest limit, all 20,000 rows, checks the merged order to its
      // very end.
      ASSERT_EQ(alone[i].score, shared[i].score) << "rank " << i;
    }
  }
}

TEST_F(IndexTest, AQueryOfAnotherSizeIsRefused) {
  analysed({1.0, 0.0, 0.0}, "2026-01-01 10:00:00");
  // The stored row has three values and the query two. The Error is thrown inside the coroutine
  // and reaches this line through await().
  EXPECT_THROW(search({1.0f, 0.0f}), Error);
}

// What a search would rank from each index: the same rows with the same compact scores.
std::vector<RankedPhoto> everything(const EmbeddingIndex& index, const std::vector<float>& query) {
  // With the index's own size as the limit no row is cut off, so a difference in the lowest ranks
  // shows too.
  return index.rank(query, index.size());
}

// Equal sizes are required first, since both lists are then walked with one counter. A failed
// ASSERT leaves this helper but not the calling test, so the label is needed to tell which case it
// was.
void expect_same(const EmbeddingIndex& a, const EmbeddingIndex& b, const std::string& label) {
  ASSERT_EQ(a.size(), b.size()) << label;
  for (const std::vector<float>& q : {std::vector<float>{1, 0, 0, 0}, {0.5, -0.5, 0.5, 0.5}}) {
    const auto x = everything(a, q);
    const auto y = everything(b, q);
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(x[i].id, y[i].id) << label << " rank " << i;
      ASSERT_EQ(x[i].score, y[i].score) << label << " rank " << i;
    }
  }
}

// Each round saves a file from the present catalogue, makes one change, and lets a new index start
// from what it finds. The origin tells the outcomes apart: the file was used, it was used after
// rows changed or deleted since were put right, or it was refused and the catalogue read in full.
TEST_F(IndexTest, TheSavedCopyIsUsedOnlyWhileItMatchesTheCatalogue) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  const auto random_row = [&] {
    std::vector<double> v(4);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::int64_t> photos;
  // The division groups the photos by eight: 0 to 7 are stamped 10:00:10 and 32 to 39 are stamped
  // 10:00:14. Several photos thus share the file's newest second.
  for (int i = 0; i < 40; ++i)
    photos.push_back(analysed(random_row(), "2026-01-01 10:00:" + std::to_string(10 + i / 8)));
  const std::filesystem::path file = search_file_of(catalogue_.path());
  const auto refreshed = [&](EmbeddingIndex& index) {
    await(index.refresh(catalogue_, pool_));
    return index.origin();
  };
  const auto flip = [&](std::uintmax_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    // A file stream needs a seek between reading and writing, and get() has moved past the byte,
    // so this also brings the position back to it.
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x10));
  };
  using Origin = EmbeddingIndex::Origin;
  struct Case {
    std::string what;
    std::function<void()> change;
    Origin expected;
  };
  // The order of these cases matters, because changes to the catalogue stay in place for the next
  // ones. The last case reuses the stamp the case before it introduced, which is by then the
  // newest in the file, so no later stamp gives the change away.
  const std::vector<Case> cases = {
      {"untouched", [] {}, Origin::file},
      {"cut short",
       [&] { std::filesystem::resize_file(file, std::filesystem::file_size(file) - 9); },
       Origin::catalogue},
      {"emptied", [&] { std::filesystem::resize_file(file, 0); }, Origin::catalogue},
      {"a code flipped", [&] { flip(std::filesystem::file_size(file) - 20); }, Origin::catalogue},
      {"a stamp flipped", [&] { flip(100); }, Origin::catalogue},
      {"its row count changed", [&] { flip(16); }, Origin::catalogue},
      {"missing", [&] { std::filesystem::remove(file); }, Origin::catalogue},
      {"its rows file missing", [&] { std::filesystem::remove(rows_file_of(file)); },
       Origin::catalogue},
      {"its rows file cut short",
       [&] {
         const auto rows = rows_file_of(file);
         std::filesystem::resize_file(rows, std::filesystem::file_size(rows) - 4);
       },
       Origin::catalogue},
      {"a photo analysed since",
       [&] { photos.push_back(analysed(random_row(), "2026-01-02 09:00:00")); }, Origin::file},
      {"a photo deleted since",
       [&] { exec("DELETE FROM photos WHERE id = " + std::to_string(photos[7])); },
       Origin::file_set_right},
      {"a photo analysed again since",
       [&] { reanalyse(photos[3], random_row(), "2026-01-03 08:00:00"); }, Origin::file_set_right},
      {"a photo analysed again in the file's last second",
       [&] { reanalyse(photos[0], random_row(), "2026-01-03 08:00:00"); }, Origin::file_set_right},
  };
  for (const auto& c : cases) {
    {
      // Writing the file anew in each round keeps the damage of one case from reaching the next.
      EmbeddingIndex writer;
      refreshed(writer);
      ASSERT_TRUE(writer.save(file)) << c.what;
    }
    c.change();
    EmbeddingIndex restarted;
    EXPECT_EQ(refreshed(restarted), c.expected) << c.what;
    // What it holds is what a reading of the whole catalogue holds.
    std::filesystem::remove(file);
    // With the search file gone this index has to read the catalogue, so it can't share an error
    // that restarted took over from the file.
    EmbeddingIndex truth;
    ASSERT_EQ(refreshed(truth), Origin::catalogue) << c.what;
    expect_same(restarted, truth, c.what);
    // And it left a sound file behind for the next start.
    EmbeddingIndex next;
    // The file was removed just before truth was filled, so the one found here was written by
    // truth's own refresh.
    EXPECT_EQ(refreshed(next), Origin::file) << c.what;
    expect_same(next, truth, c.what);
  }
}

// The float rows on disk are used only while their sums hold: a damaged or lost row is
// scored from the catalogue, so the results stay those of float32, and written again.
TEST_F(IndexTest, DamagedFloatRowsAreScoredFromTheCatalogueAndWrittenAgain) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 40; ++i) {
    std::vector<double> v(8);
    for (auto& x : v) x = normal(rng);
    analysed(v, "2026-01-01 10:00:00");
  }
  std::vector<float> query(8, 0.0f);
  query[0] = 0.6f;
  query[3] = 0.8f;
  // This first search also leaves the rows file on disk that the cases then damage. The limit
  // equals the number of photos, so each row's score is part of the comparison.
  const auto expected = search(query, 40);
  ASSERT_EQ(expected.size(), 40u);
  const std::filesystem::path rows = rows_file_of(search_file_of(catalogue_.path()));
  // Opening for both input and output keeps the stream from truncating the file, so the bytes are
  // replaced in place and the file stays the same one.
  const auto rewrite = [&rows](const std::function<void(std::string&)>& change) {
    std::ifstream in(rows, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    change(bytes);
    std::ofstream(rows, std::ios::binary | std::ios::in | std::ios::out) << bytes;
  };
  // Returns how many rows could not be read, so zero is the good result. It asks the same index
  // that the searches use.
  const auto all_rows_read = [&] {
    EmbeddingIndex& index = embedding_index_for(catalogue_);
    std::vector<std::int64_t> unreadable;
    index.exact_scores(query, index.candidates(query, 40, nullptr), unreadable);
    return unreadable.size();
  };
  ASSERT_EQ(all_rows_read(), 0u);
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // The rotation moves the bytes by 32, the size of eight 4-byte floats or one row of this test.
  // The values themselves stay intact, so the damage shows only if a sum is tied to its row's
  // place.
  const std::vector<Case> cases = {
      {"one value changed", [&] { rewrite([](std::string& b) { b[b.size() / 2] ^= 0x04; }); }},
      {"every value changed",
       [&] {
         rewrite([](std::string& b) {
           for (char& c : b) c = static_cast<char>(c ^ 0x40);
         });
       }},
      {"rows swapped",
       [&] { rewrite([](std::string& b) { std::rotate(b.begin(), b.begin() + 32, b.end()); }); }},
      {"cut short",
       [&] { std::filesystem::resize_file(rows, std::filesystem::file_size(rows) / 2); }},
      {"emptied", [&] { std::filesystem::resize_file(rows, 0); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(search(query, 40), expected) << c.what;
    // The search just made must have repaired the file, which also gives the next case an
    // undamaged one to start from.
    EXPECT_EQ(all_rows_read(), 0u) << c.what;
  }
}

// Every tenth row lies close to the target, 300 of the 3,000, which is far more than the 50
// results asked for. The compact codes alone can't settle an order that close, so the result
// depends on the exact scoring that follows.
TEST_F(IndexTest, TheCompactCopyRanksAsFloat32Does) {
  // Rows a hair apart around one direction, closer than the int8 codes can tell apart,
  // among random ones: the order must still be that of the exact cosines.
  constexpr int ROWS = 3000;
  constexpr int DIM = 64;
  std::mt19937_64 rng(23);
  std::normal_distribution<double> normal;
  std::vector<double> target(DIM);
  for (auto& x : target) x = normal(rng);
  std::vector<std::vector<double>> rows;
  catalogue_.run_blocking([&](Connection& c) {
    for (int i = 1; i <= ROWS; ++i) {
      std::vector<double> v(DIM);
      for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = i % 10 == 0 ? target[k] + 1e-2 * normal(rng) : normal(rng);
      rows.push_back(v);
      c.execute(
          "INSERT INTO photos (path, filename, clip_embedding, processed_at) "
          "VALUES (?, ?, ?, '2026-01-01 10:00:00')",
          {"/lib/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", json_dumps(Json(v))});
    }
  });
  for (int q = 0; q < 4; ++q) {
    // The query is the target with noise added, then scaled to unit length, because the reference
    // below divides by the length of the row alone.
    std::vector<double> query(target);
    for (auto& x : query) x += 0.5 * normal(rng);
    double norm = 0;
    for (const double x : query) norm += x * x;
    std::vector<float> unit;
    for (const double x : query) unit.push_back(static_cast<float>(x / std::sqrt(norm)));
    // The reference: every row's float32 cosine, the way the full float32 matrix ranked.
    std::vector<std::pair<float, std::int64_t>> reference;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The reference parses the same JSON text that was stored, so both sides start from
      // identical values.
      const auto cosine = exact_cosine(json_dumps(Json(rows[i])), unit);
      ASSERT_TRUE(cosine);
      double dot = 0;
      double length = 0;
      for (int k = 0; k < DIM; ++k) {
        dot += rows[i][k] * unit[k];
        length += rows[i][k] * rows[i][k];
      }
      // The reference is itself checked against a cosine worked out in double precision, so that
      // an error in exact_cosine can't pass by agreeing with the search.
      ASSERT_NEAR(*cosine, dot / std::sqrt(length), 1e-5);
      // With the cosine negated, a plain ascending sort puts the best row first and settles equal
      // scores by the lower id, the same rule the search follows.
      reference.emplace_back(-*cosine, static_cast<std::int64_t>(i + 1));
    }
    std::sort(reference.begin(), reference.end());
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < 50; ++i) expected.push_back(reference[i].second);
    EXPECT_EQ(ids(unit, 50), expected) << "query " << q;
    // Scores must equal the float32 cosines exactly, which shows that the search returns those and
    // not the approximate scores of the compact codes.
    const auto hits = search(unit, 50);
    for (std::size_t i = 0; i < hits.size(); ++i)
      EXPECT_EQ(hits[i].second, -reference[i].first) << "query " << q << " rank " << i;
  }
}

}  // namespace
}  // namespace nimbrel
