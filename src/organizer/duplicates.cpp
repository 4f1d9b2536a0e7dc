#include "organizer/duplicates.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/user_edits.h"

namespace nimbrel {
namespace {

std::int64_t whole_or_zero(const Json& v) { return v.is_number() ? v.get<std::int64_t>() : 0; }

// Groups in order of each hash's first appearance, members in id order.
std::vector<std::vector<KeepCandidate>> group_by_hash(const Rows& rows) {
  std::vector<std::vector<KeepCandidate>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    const auto& hash = row.at("perceptual_hash").get_ref<const std::string&>();
    const Json& q = row.at("quality_score");
    KeepCandidate m{row.at("id").get<std::int64_t>(), q.is_number() ? q.get<double>() : 0.0,
                    whole_or_zero(row.at("width")) * whole_or_zero(row.at("height")),
                    whole_or_zero(row.at("file_size"))};
    auto [it, fresh] = index.try_emplace(hash, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(m);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

}  // namespace

// Pairwise order for listings: resolution first (a re-save at a lower resolution often
// scores higher on sharpness than its original), then the quality rule.
bool keep_rather(const KeepCandidate& a, const KeepCandidate& b) {
  if (a.pixels != b.pixels) return a.pixels > b.pixels;
  return a.quality > b.quality;
}

// The photo to keep. When the members' pixel counts differ, the most pixels win, then
// the larger file (less compressed), then the quality rule. When every member has the
// same pixel count, the quality score alone decides, the earliest member winning ties.
std::size_t best_member(const std::vector<KeepCandidate>& group) {
  const auto better_quality = [&](std::size_t i, std::size_t best) {
    return group[i].quality > group[best].quality;  // strict: the earliest wins ties
  };
  const bool same_size = std::all_of(group.begin(), group.end(), [&](const KeepCandidate& m) {
    return m.pixels == group.front().pixels;
  });
  std::size_t best = 0;
  for (std::size_t i = 1; i < group.size(); ++i) {
    const KeepCandidate& m = group[i];
    const KeepCandidate& b = group[best];
    if (same_size) {
      if (better_quality(i, best)) best = i;
    } else if (m.pixels != b.pixels) {
      if (m.pixels > b.pixels) best = i;
    } else if (m.file_size != b.file_size) {
      if (m.file_size > b.file_size) best = i;
    } else if (better_quality(i, best)) {
      best = i;
    }
  }
  return best;
}

Task<Json> detect_duplicates(Catalogue& catalogue) {
  Rows rows = co_await catalogue.run_read([](Connection& c) {
    // CAST keeps a hash stored as a blob comparable with the same text.
    return c.query(
        "SELECT id, CAST(perceptual_hash AS TEXT) AS perceptual_hash, quality_score, width, "
        "height, file_size FROM photos "
        "WHERE perceptual_hash IS NOT NULL ORDER BY id");
  });
  auto groups = group_by_hash(rows);
  rows.clear();
  if (groups.empty()) co_return Json{{"duplicate_groups", 0}, {"duplicates_found", 0}};
  const auto group_count = static_cast<std::int64_t>(groups.size());

  // The groups stay in this frame while the catalogue works on them: g++ 12 destroys a
  // lambda that owns captured state twice when it is a temporary inside co_await.
  auto mark = [&groups](Connection& c) {
    // A group with exactly the members the user chose among keeps that choice.
    const auto choices = read_keep_choices(c);
    std::set<std::string> live;
    c.execute("UPDATE photos SET duplicate_group = NULL, is_best_in_group = 0");
    std::int64_t not_best = 0;
    std::int64_t number = 0;
    for (const auto& group : groups) {
      ++number;
      std::vector<std::int64_t> ids;
      for (const auto& m : group) ids.push_back(m.id);
      const std::string key = group_members_key(ids);
      const auto chosen = choices.find(key);
      if (chosen != choices.end()) live.insert(key);
      const std::size_t best = best_member(group);
      for (std::size_t i = 0; i < group.size(); ++i) {
        const bool kept =
            chosen != choices.end() ? chosen->second.contains(group[i].id) : i == best;
        c.execute("UPDATE photos SET duplicate_group = ?, is_best_in_group = ? WHERE id = ?",
                  {number, kept ? 1 : 0, group[i].id});
        if (!kept) ++not_best;
      }
    }
    forget_keep_choices_except(c, live);
    return not_best;
  };
  const std::int64_t duplicates = co_await catalogue.run_write(mark);
  co_return Json{{"duplicate_groups", group_count}, {"duplicates_found", duplicates}};
}

Task<Json> get_duplicate_groups(Catalogue& catalogue, std::int64_t limit) {
  auto list = [limit](Connection& c) {
    Json out = Json::array();
    const Rows groups = c.query(
        "SELECT duplicate_group, COUNT(*) AS count FROM photos WHERE duplicate_group IS NOT NULL "
        "GROUP BY duplicate_group ORDER BY count DESC LIMIT ?",
        {limit});
    for (const auto& g : groups) {
      Json photos = Json::array();
      for (auto& row : c.query("SELECT id, filename, taken_at, quality_score, is_best_in_group, "
                               "file_size FROM photos "
                               "WHERE duplicate_group = ? ORDER BY is_best_in_group DESC, "
                               "quality_score DESC NULLS LAST",
                               {g.at("duplicate_group")})) {
        photos.push_back(std::move(row));
      }
      out.push_back(Json{{"group_id", g.at("duplicate_group")},
                         {"count", g.at("count")},
                         {"photos", std::move(photos)}});
    }
    return out;
  };
  co_return co_await catalogue.run_read(list);
}

}  // namespace nimbrel
