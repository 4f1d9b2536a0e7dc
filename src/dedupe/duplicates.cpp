#include "dedupe/duplicates.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/duplicates_store.h"
#include "database/user_edits.h"
#include "dedupe/picture_check.h"

namespace nimbrel {
namespace {

// Positions into `photos` of each hash shared by two or more, in order of each hash's
// first appearance, members in id order.
std::vector<std::vector<std::size_t>> group_by_hash(const std::vector<HashedPhoto>& photos) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    auto [it, fresh] = index.try_emplace(photos[i].perceptual_hash, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

// Each hash group looked at and split into its sets of copies of one picture. Runs on
// a worker: it decodes every member whose bytes are not another member's.
std::vector<std::vector<KeepCandidate>> verified_groups(
    const std::vector<HashedPhoto>& photos, const std::vector<std::vector<std::size_t>>& groups) {
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < photos.size(); ++i) position.emplace(photos[i].id, i);
  std::vector<std::vector<KeepCandidate>> out;
  for (const auto& group : groups) {
    std::vector<CheckMember> members;
    members.reserve(group.size());
    for (const std::size_t i : group)
      members.push_back(CheckMember{photos[i].id, photos[i].path, photos[i].file_hash});
    for (const auto& ids : split_by_picture(members)) {
      std::vector<KeepCandidate> set;
      set.reserve(ids.size());
      for (const std::int64_t id : ids) set.push_back(keep_candidate_of(photos[position.at(id)]));
      out.push_back(std::move(set));
    }
  }
  return out;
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

DuplicateGroupView view_of(DuplicateGroupDetail& detail) {
  DuplicateGroupView view;
  std::vector<KeepCandidate> candidates;
  std::vector<std::int64_t> kept;
  bool same_bytes = !detail.members.empty();
  for (const DuplicateMember& m : detail.members) {
    candidates.push_back(keep_candidate(m));
    if (m.is_best_in_group) kept.push_back(m.photo.id);
    const auto& first = detail.members.front().file_hash;
    if (!m.file_hash || m.file_hash->empty() || m.file_hash != first) same_bytes = false;
  }
  // The rule's order among equals is the id order, whatever order the rows came in.
  std::sort(candidates.begin(), candidates.end(),
            [](const KeepCandidate& a, const KeepCandidate& b) { return a.id < b.id; });
  view.tier = same_bytes ? "identical" : "same_picture";
  view.reason = keep_reason(candidates, kept);
  view.detail = std::move(detail);
  return view;
}

}  // namespace

KeepCandidate keep_candidate(const DuplicateMember& member) {
  KeepCandidate c;
  c.id = member.photo.id;
  c.filename = member.photo.filename;
  c.width = member.photo.width;
  c.height = member.photo.height;
  c.file_size = member.photo.file_size;
  c.quality = member.photo.quality_score;
  c.camera_metadata =
      has_camera_metadata(member.photo.taken_at, member.camera_make, member.camera_model);
  return c;
}

Task<Json> detect_duplicates(Catalogue& catalogue, asio::thread_pool& pool) {
  std::vector<HashedPhoto> photos = co_await list_hashed_photos(catalogue);
  // Indexing and finally freeing a whole library's hashes take the loop's share of a
  // second at 100,000 photos, so they happen on the worker with the verification.
  const auto verify = [&photos] {
    const auto by_hash = group_by_hash(photos);
    std::vector<std::vector<KeepCandidate>> out;
    if (!by_hash.empty()) out = verified_groups(photos, by_hash);
    photos = {};
    return out;
  };
  std::vector<std::vector<KeepCandidate>> groups = co_await run_on(pool, verify);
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

Task<Json> get_duplicate_groups(Catalogue& catalogue, asio::thread_pool& pool, std::int64_t limit) {
  std::vector<StoredDuplicateGroup> groups = co_await list_duplicate_groups(catalogue, limit);
  const auto convert = [&groups] {
    Json out = groups_to_json(groups);
    groups = {};  // freed here too, rather than on the loop
    return out;
  };
  co_return co_await run_on(pool, convert);
}

Task<std::vector<DuplicateGroupView>> get_duplicate_details(Catalogue& catalogue,
                                                            asio::thread_pool& pool,
                                                            std::int64_t limit) {
  std::vector<DuplicateGroupDetail> groups = co_await duplicate_details(catalogue, limit);
  const auto weigh = [&groups] {
    std::vector<DuplicateGroupView> out;
    out.reserve(groups.size());
    for (auto& g : groups) out.push_back(view_of(g));
    return out;
  };
  co_return co_await run_on(pool, weigh);
}

}  // namespace nimbrel
