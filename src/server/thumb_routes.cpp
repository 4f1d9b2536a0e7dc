// Thumbnails and face crops. Photo and event thumbnails are kept in the disk cache
// beside the catalogue when the service has one, so a second request is a file read;
// face crops are made anew each time. The catalogue connection is closed before the
// image work starts. The existence test and the cache read run on the small quick pool
// and only the decoding on the worker pool, so a cached thumbnail does not wait behind a
// scan's decodes and the loop keeps serving streams meanwhile.
#include <filesystem>

#include "database/catalogue_store.h"
#include "imaging/image_io.h"
#include "server/routes.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr int EVENT_THUMB_SIZE = 400;

Response jpeg_reply(std::string bytes) {
  Response r;
  r.content_type = "image/jpeg";
  r.headers.emplace_back("Cache-Control", "max-age=86400");
  r.body = std::move(bytes);
  return r;
}

// Whether something is at the catalogued path (the route answers a bare 404 otherwise).
// Asked off the loop: the library may sit on a slow or absent disk, and a stat that hangs
// there must not hold the loop.
bool file_exists(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return false;
  std::error_code ec;
  return fs::exists(fs::path(*stored), ec);
}

asio::thread_pool& quick_pool(Services& services) {
  return services.quick_pool ? *services.quick_pool : services.pool;
}

// What the quick pool finds for a thumbnail: whether the photo is there, and its cached
// bytes when the cache holds them.
struct Lookup {
  bool there = false;
  std::optional<std::string> cached;
};

// The existence test and the cache read in one step on the quick pool, so that a cached
// thumbnail never waits for the decodes that occupy the worker pool.
Task<Lookup> look_up(Services& services, const std::optional<std::string>& stored, int size) {
  ThumbCache* cache = services.thumbs.get();
  co_return co_await run_on(quick_pool(services), [&stored, cache, size] {
    Lookup found;
    found.there = file_exists(stored);
    if (!found.there || cache == nullptr || size <= 0) return found;
    if (const auto stamp = ThumbCache::stamp_of(*stored))
      found.cached = cache->get(*stored, *stamp, size);
    return found;
  });
}

}  // namespace

std::string cached_thumb(ThumbCache* cache, const std::string& path, int size) {
  if (cache == nullptr) return make_thumb(path, size);
  const auto before = ThumbCache::stamp_of(path);
  if (before) {
    if (auto hit = cache->get(path, *before, size)) return std::move(*hit);
  }
  std::string bytes = make_thumb(path, size);
  // Kept only when the file did not change while it was read.
  const auto after = ThumbCache::stamp_of(path);
  if (before && after && before->size == after->size && before->mtime_ns == after->mtime_ns)
    cache->put(path, *after, size, bytes);
  return bytes;
}

Task<Response> event_thumb(Services& services, const RequestInfo&, const Args& args) {
  const auto event_id = args.integer("event_id");
  const auto stored = co_await event_thumbnail_path(services.catalogue, event_id);
  Lookup found = co_await look_up(services, stored, EVENT_THUMB_SIZE);
  if (!found.there) co_return bare_reply(404);
  if (found.cached) co_return jpeg_reply(std::move(*found.cached));
  const std::string& path = *stored;
  ThumbCache* cache = services.thumbs.get();
  std::string bytes = co_await run_on(
      services.pool, [&path, cache] { return cached_thumb(cache, path, EVENT_THUMB_SIZE); });
  co_return jpeg_reply(std::move(bytes));
}

Task<Response> photo_thumb(Services& services, const RequestInfo&, const Args& args) {
  const auto photo_id = args.integer("photo_id");
  const auto size = args.integer("size");
  const auto stored = co_await photo_path(services.catalogue, photo_id);
  Lookup found = co_await look_up(services, stored, static_cast<int>(size));
  if (!found.there) co_return bare_reply(404);
  if (found.cached) co_return jpeg_reply(std::move(*found.cached));
  const std::string& path = *stored;
  ThumbCache* cache = services.thumbs.get();
  std::string bytes = co_await run_on(services.pool, [&path, size, cache] {
    return cached_thumb(cache, path, static_cast<int>(size));
  });
  co_return jpeg_reply(std::move(bytes));
}

namespace {

Task<Response> face_crop_reply(Services& services, const std::optional<FaceCrop>& face) {
  const std::optional<std::string> stored = face ? std::optional(face->path) : std::nullopt;
  const bool there =
      co_await run_on(quick_pool(services), [&stored] { return file_exists(stored); });
  if (!there) co_return bare_reply(404);
  const std::string& path = *stored;
  const std::int64_t x = face->x, y = face->y, w = face->w, h = face->h;
  std::string bytes = co_await run_on(
      services.pool, [&path, x, y, w, h] { return make_face_crop(path, x, y, w, h); });
  co_return jpeg_reply(std::move(bytes));
}

}  // namespace

Task<Response> person_thumb(Services& services, const RequestInfo&, const Args& args) {
  const auto face = co_await best_face_of_person(services.catalogue, args.integer("person_id"));
  co_return co_await face_crop_reply(services, face);
}

Task<Response> face_thumb(Services& services, const RequestInfo&, const Args& args) {
  const auto face = co_await face_by_id(services.catalogue, args.integer("face_id"));
  co_return co_await face_crop_reply(services, face);
}

}  // namespace nimbrel
