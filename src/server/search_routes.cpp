// The routes that find photos by likeness (near-identical shots grouped by their
// perceptual hashes) and by words (the CLIP text tower against every photo's scene
// embedding).
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "clip_engine/analysis_job.h"
#include "clip_engine/clip_engine.h"
#include "database/library_store.h"
#include "dedupe/similar.h"
#include "search/text_search.h"
#include "server/routes.h"

namespace nimbrel {

namespace {

Json similar_photo_json(const SimilarPhoto& photo) {
  const PhotoCard& c = photo.card;
  Json o = Json::object();
  o["id"] = c.id;
  o["path"] = c.path;
  o["filename"] = c.filename;
  o["taken_at"] = json_or_null(c.taken_at);
  o["quality_score"] = json_or_null(c.quality_score);
  o["file_size"] = json_or_null(c.file_size);
  o["width"] = json_or_null(c.width);
  o["height"] = json_or_null(c.height);
  o["perceptual_hash"] = json_or_null(c.perceptual_hash);
  o["distance"] = photo.distance;
  return o;
}

// Carries a score where the similar-photo object carries a distance, and leaves the perceptual
// hash out.
Json search_hit_json(const SearchHit& hit) {
  Json o = Json::object();
  o["id"] = hit.card.id;
  o["path"] = hit.card.path;
  o["filename"] = hit.card.filename;
  o["taken_at"] = json_or_null(hit.card.taken_at);
  o["width"] = json_or_null(hit.card.width);
  o["height"] = json_or_null(hit.card.height);
  o["file_size"] = json_or_null(hit.card.file_size);
  o["quality_score"] = json_or_null(hit.card.quality_score);
  o["score"] = hit.score;
  return o;
}

// Blank as the tokenizer sees it: nothing but ASCII white space.
bool is_blank(const std::string& text) {
  // An empty string also counts as blank, since all_of is true when there is nothing to test. Only
  // these six characters are blank: " \t" is refused with a 400, while a no-break space in UTF-8
  // passes as text.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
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
    // Groups are numbered 1, 2, 3 in the order they arrive. The number is a position in this one
    // reply, so another distance or limit can give the same group a different one.
    g["group_id"] = ++number;
    g["count"] = group.photos.size();
    g["photos"] = std::move(photos);
    list.push_back(std::move(g));
  }
  co_return json_reply(list);
}

Task<Response> search_photos(Services& services, const RequestInfo& info, const Args& args) {
  const std::string& text = args.text("q");
  // Tested before the engine is asked for, so a blank query costs no model load and gets its 400
  // even where the models cannot be loaded.
  if (is_blank(text)) co_return error_reply(400, "Search text is empty: type a few words");
  // Stays null when loading fails, and the test below turns that into a 503. Only ModelLoadError
  // is caught here; another exception leaves the coroutine.
  std::shared_ptr<const CLIPEngine> engine;
  std::string load_failure;
  try {
    engine = co_await get_engine(services.pool, services.models_dir);
  } catch (const ModelLoadError& e) {
    load_failure = e.what();
  }
  if (!engine) {
    // The hint is added only when the message does not already name the command, so the user never
    // reads it twice.
    if (load_failure.find("make models") == std::string::npos)
      load_failure += " (run `make models` to install the model files)";
    co_return error_reply(503, load_failure);
  }
  // The engine and the text stay alive in this frame until the pool has finished.
  const CLIPEngine* model = engine.get();
  const std::string* words = &text;
  const std::vector<float> query =
      co_await run_on(services.pool, [model, words] { return model->encode_text(*words); });
  const PhotoFilter filter = photo_filter_of(info, args);
  // Kept apart from `only`, because a filter that matches no photo also leaves that list empty.
  // The search then gets a pointer to an empty list, not the nullptr that stands for no filter;
  // testing only.empty() instead would mix up the two cases.
  const bool filtered = filter.event_id || filter.person_id || filter.year || filter.category;
  std::vector<std::int64_t> only;
  if (filtered) only = co_await photo_ids_matching(services.catalogue, filter);
  const std::vector<SearchHit> hits = co_await search_by_embedding(
      services.catalogue, services.pool, query, args.integer("limit"), filtered ? &only : nullptr);
  Json list = Json::array();
  for (const auto& hit : hits) list.push_back(search_hit_json(hit));
  co_return json_reply(list);
}

}  // namespace nimbrel
