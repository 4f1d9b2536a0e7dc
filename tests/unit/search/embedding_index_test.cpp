// The in-memory embedding matrix against a real catalogue file: what it reads, how it
// keeps up with the catalogue, and how it ranks.
#include "search/embedding_index.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <random>

#include "api/test_server.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "search/text_search.h"

namespace nimbrel {
namespace {

using testing::TempDir;

TEST(ParseEmbedding, ReadsTheStoredFormAndRefusesAnythingElse) {
  std::vector<float> v;
  ASSERT_TRUE(parse_embedding("[0.25, -1.0, 3.0517578125e-05, 1e-07]", v));
  EXPECT_EQ(v, (std::vector<float>{0.25f, -1.0f, 3.0517578125e-05f, 1e-07f}));
  ASSERT_TRUE(parse_embedding(" [1,2 ,\n3] ", v));
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3}));
  for (const char* bad : {"", "[]", "[1, 2", "1, 2]", "[1, , 2]", "[1, 2] x", "[nan, 1]", "[inf]",
                          "[1e999]", "{\"a\": 1}", "[\"1\"]", "[1 2]"}) {
    EXPECT_FALSE(parse_embedding(bad, v)) << bad;
  }
}

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : catalogue_(dir_.path() / "nimbrel.db", sqlite_pool_) { catalogue_.init_db(); }
  ~IndexTest() override {
    pool_.join();
    sqlite_pool_.join();
  }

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

  TempDir dir_;
  asio::thread_pool sqlite_pool_{2};
  asio::thread_pool pool_{2};
  Catalogue catalogue_;
};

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
  EXPECT_EQ(ids({1.0f, 0.0f, 0.0f}, 2), (std::vector<std::int64_t>{c, a}));
  EXPECT_EQ(ids({1.0f, 0.0f, 0.0f}, 0), (std::vector<std::int64_t>{}));
  EXPECT_EQ(embedding_index_for(catalogue_).size(), 5u);
}

TEST_F(IndexTest, KeepsUpWithAnalysisDeletionsAndAReplacedFile) {
  const auto a = analysed({1.0, 0.0}, "2026-01-01 10:00:00");
  const auto b = analysed({0.0, 1.0}, "2026-01-01 10:00:05");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, b}));

  // Analysed after the first search, in the same second as the last one read and later.
  const auto c = analysed({0.9, 0.1}, "2026-01-01 10:00:05");
  const auto d = analysed({0.8, 0.2}, "2026-01-01 10:00:09");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, c, d, b}));

  // Analysed again, now looking the other way.
  reanalyse(a, {-1.0, 0.0}, "2026-01-01 10:00:10");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{c, d, b, a}));

  // Deleted: one below the top id (met by the search, which still fills its list), then
  // the top id.
  exec("DELETE FROM photos WHERE id = " + std::to_string(c));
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
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, b}));  // nothing new
  reanalyse(waiting, {0.9, 0.1}, "2026-01-01 10:00:05");
  EXPECT_EQ(ids({1.0f, 0.0f}), (std::vector<std::int64_t>{a, waiting, b}));
}

TEST_F(IndexTest, ALargeMatrixRanksTheSameWhenItsRowsAreShared) {
  // Enough rows for the second half to go to another worker; the best rows and a tie sit
  // on both sides of the middle.
  constexpr int ROWS = 20000;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const std::vector<double> target = {0.5, -0.5, 0.5, -0.5, 0.0, 0.0, 0.0, 0.0};
  // One transaction: run_blocking writes inside BEGIN IMMEDIATE ... COMMIT.
  catalogue_.run_blocking([&](Connection& c) {
    for (int i = 1; i <= ROWS; ++i) {
      std::vector<double> v(8);
      for (auto& x : v) x = normal(rng);
      if (i == 3 || i == ROWS / 2 + 1 || i == ROWS - 1) v = target;
      c.execute(
          "INSERT INTO photos (path, filename, clip_embedding, processed_at) "
          "VALUES (?, ?, ?, '2026-01-01 10:00:00')",
          {"/lib/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", json_dumps(Json(v))});
    }
  });
  const std::vector<float> query(target.begin(), target.end());
  const auto top = ids(query, 5);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(top.begin(), top.begin() + 3),
            (std::vector<std::int64_t>{3, ROWS / 2 + 1, ROWS - 1}));

  const EmbeddingIndex& index = embedding_index_for(catalogue_);
  ASSERT_EQ(index.size(), static_cast<std::size_t>(ROWS));
  for (const std::size_t limit : {std::size_t{1}, std::size_t{50}, std::size_t{ROWS}}) {
    const auto alone = index.rank(query, limit);
    const auto shared = index.rank(query, limit, &pool_);
    ASSERT_EQ(alone.size(), shared.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(alone[i].id, shared[i].id) << "rank " << i;
      ASSERT_EQ(alone[i].score, shared[i].score) << "rank " << i;
    }
  }
}

TEST_F(IndexTest, AQueryOfAnotherSizeIsRefused) {
  analysed({1.0, 0.0, 0.0}, "2026-01-01 10:00:00");
  EXPECT_THROW(search({1.0f, 0.0f}), Error);
}

}  // namespace
}  // namespace nimbrel
