// The routes that find photos by likeness: near-identical shots grouped by their
// perceptual hashes.
#include "organizer/similar.h"
#include "server/routes.h"

namespace nimbrel {

namespace {

Json optional_json(const auto& value) {
  if (!value) return nullptr;
  return Json(*value);
}

Json similar_photo_json(const SimilarPhoto& photo) {
  const PhotoCard& c = photo.card;
  Json o = Json::object();
  o["id"] = c.id;
  o["path"] = c.path;
  o["filename"] = c.filename;
  o["taken_at"] = optional_json(c.taken_at);
  o["quality_score"] = optional_json(c.quality_score);
  o["file_size"] = optional_json(c.file_size);
  o["width"] = optional_json(c.width);
  o["height"] = optional_json(c.height);
  o["perceptual_hash"] = optional_json(c.perceptual_hash);
  o["distance"] = photo.distance;
  return o;
}

}  // namespace

Task<Response> similar_photos(Services& services, const RequestInfo&, const Args& args) {
  const auto groups = co_await get_similar_groups(services.catalogue, services.pool,
                                                  static_cast<int>(args.integer("distance")),
                                                  args.integer("limit"));
  Json list = Json::array();
  std::int64_t number = 0;
  for (const auto& group : groups) {
    Json photos = Json::array();
    for (const auto& photo : group.photos) photos.push_back(similar_photo_json(photo));
    Json g = Json::object();
    g["group_id"] = ++number;
    g["count"] = group.photos.size();
    g["photos"] = std::move(photos);
    list.push_back(std::move(g));
  }
  co_return json_reply(list);
}

}  // namespace nimbrel
