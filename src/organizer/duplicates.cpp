#include "organizer/duplicates.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/duplicates_store.h"
#include "database/user_edits.h"

namespace nimbrel {
namespace {

// Groups in order of each hash's first appearance, members in id order.
std::vector<std::vector<KeepCandidate>> group_by_hash(const std::vector<HashedPhoto>& photos) {
  std::vector<std::vector<KeepCandidate>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& photo : photos) {
    KeepCandidate m{photo.id, photo.quality_score.value_or(0.0),
                    photo.width.value_or(0) * photo.height.value_or(0),
                    photo.file_size.value_or(0)};
    auto [it, fresh] = index.try_emplace(photo.perceptual_hash, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(m);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

// The stored groups as the listing shows them. Built outside the coroutine: g++ 12 trips
// over braced initialisers inside coroutine bodies.
Json groups_to_json(std::vector<StoredDuplicateGroup>& groups) {
  Json out = Json::array();
  for (auto& g : groups) {
    Json photos = Json::array();
    for (auto& row : g.photos) photos.push_back(std::move(row));
    out.push_back(Json{
        {"group_id", std::move(g.group_id)}, {"count", g.count}, {"photos", std::move(photos)}});
  }
  return out;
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
  std::vector<HashedPhoto> photos = co_await list_hashed_photos(catalogue);
  auto groups = group_by_hash(photos);
  photos = {};
  if (groups.empty()) co_return Json{{"duplicate_groups", 0}, {"duplicates_found", 0}};
  const auto group_count = static_cast<std::int64_t>(groups.size());

  // The groups stay in this frame while the catalogue works on them: g++ 12 destroys a
  // lambda that owns captured state twice when it is a temporary inside co_await.
  auto mark = [&groups](Connection& c) {
    // A group with exactly the members the user chose among keeps that choice.
    const auto choices = read_keep_choices(c);
    std::set<std::string> live;
    clear_duplicate_marks_on(c);
    std::int64_t not_best = 0;
    std::int64_t number = 0;
    for (const auto& group : groups) {
      ++number;
      std::vector<std::int64_t> ids;
      ids.reserve(group.size());
      for (const auto& m : group) ids.push_back(m.id);
      const std::string key = group_members_key(ids);
      const auto chosen = choices.find(key);
      if (chosen != choices.end()) live.insert(key);
      const std::size_t best = best_member(group);
      for (std::size_t i = 0; i < group.size(); ++i) {
        const bool kept =
            chosen != choices.end() ? chosen->second.contains(group[i].id) : i == best;
        mark_duplicate_on(c, group[i].id, number, kept);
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
  std::vector<StoredDuplicateGroup> groups = co_await list_duplicate_groups(catalogue, limit);
  co_return groups_to_json(groups);
}

}  // namespace nimbrel
