// The routes through which the page reads and edits the catalogue outside the jobs.
// Each calls named operations of database/catalogue_store.h; edits that belong together
// (a move and the recount it causes) are one operation there, in one transaction.
#include <filesystem>
#include <system_error>

#include "database/catalogue_store.h"
#include "server/routes.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

Json ok_reply() {
  Json o = Json::object();
  o["ok"] = true;
  return o;
}

Json rows_to_list(const Rows& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row);
  return list;
}

Task<Response> rename_in(Services& services, const Args& args, const char* table) {
  const std::string name = args.body["name"].get<std::string>();
  if (blank_name(name)) co_return error_reply(400, "The name must not be empty");
  const std::int64_t id = args.body["id"].get<std::int64_t>();
  if (std::string_view(table) == "events") {
    // Remembered as the user's, so that a regrouping keeps it.
    co_await set_event_name(services.catalogue, id, name);
  } else {
    co_await set_person_name(services.catalogue, id, name);
  }
  co_return json_reply(ok_reply());
}

// A photo or event id as a body gives it: a JSON whole number from 1 on (ids are never
// 0 or negative). Text, fractions, null and numbers beyond 64 bits are not ids.
std::optional<std::int64_t> body_id(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const auto id = read_integer(value);
  if (!id || *id < 1) return std::nullopt;
  return id;
}

// The ids of a keep-body key: absent reads as an empty list; anything but a list of
// ids is refused rather than half applied.
std::vector<std::int64_t> id_list(const Json& body, const char* key) {
  std::vector<std::int64_t> ids;
  if (!body.contains(key)) return ids;
  if (!body[key].is_array())
    throw ValidationError(std::string(key) + " must be a list of photo ids");
  for (const auto& v : body[key]) {
    const auto id = body_id(v);
    if (!id) throw ValidationError(std::string(key) + " must be a list of photo ids");
    ids.push_back(*id);
  }
  return ids;
}

// An id of a move body; `may_be_none` lets an absent or null key read as none.
std::optional<std::int64_t> move_id(const Json& body, const char* key, bool may_be_none) {
  if (may_be_none && (!body.contains(key) || body[key].is_null())) return std::nullopt;
  const auto id = body.contains(key) ? body_id(body[key]) : std::nullopt;
  if (!id)
    throw ValidationError(std::string(key) +
                          (may_be_none ? " must be an id or null" : " must be an id"));
  return id;
}

// Removes the photo's file, on the pool: a file that is already gone is no error; one
// that cannot be removed stops the deletion. Returns why it failed, or "".
std::string remove_file(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (!ec && fs::exists(status)) {
    if (fs::is_directory(status)) return "Is a directory";
    if (!fs::remove(file, ec) && ec) return ec.message();
  } else if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return ec.message();
  }
  return "";
}

}  // namespace

// True when the name holds nothing but white space and control characters: such a
// name shows as nothing on the page and in folder names.
bool blank_name(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next <= 0xa0) {  // C1 controls and the no-break space
        ++i;
        continue;
      }
    }
    return false;
  }
  return true;
}

Task<Response> get_people(Services& services, const RequestInfo&, const Args&) {
  const Rows rows = co_await list_people(services.catalogue);
  co_return json_reply(rows_to_list(rows));
}

Task<Response> rename_person(Services& services, const RequestInfo&, const Args& args) {
  co_return co_await rename_in(services, args, "people");
}

Task<Response> get_events(Services& services, const RequestInfo&, const Args&) {
  Rows rows = co_await list_events(services.catalogue);
  // The rows are freed on the pool too: at a million photos they are a few hundred
  // thousand objects, and freeing them held the loop for 0.3 s.
  const auto list = [&rows] {
    const Rows taken = std::move(rows);
    return rows_to_list(taken);
  };
  co_return co_await json_reply_on(services.pool, list);
}

Task<Response> rename_event(Services& services, const RequestInfo&, const Args& args) {
  co_return co_await rename_in(services, args, "events");
}

Task<Response> event_photos(Services& services, const RequestInfo&, const Args& args) {
  const auto event_id = args.integer("event_id");
  const auto limit = args.integer("limit");
  const Rows rows = co_await list_event_photos(services.catalogue, event_id, limit);
  co_return json_reply(rows_to_list(rows));
}

Task<Response> duplicates_keep(Services& services, const RequestInfo&, const Args& args) {
  const auto keep = id_list(args.body, "keep_ids");
  const auto remove = id_list(args.body, "remove_ids");
  co_await keep_duplicates(services.catalogue, keep, remove);
  Json reply = ok_reply();
  reply["kept"] = keep.size();
  reply["removed"] = remove.size();
  co_return json_reply(reply);
}

Task<Response> move_photo_to_event(Services& services, const RequestInfo&, const Args& args) {
  // A move names its photo; without one it would only recount the events and answer ok.
  const auto photo_id = move_id(args.body, "photo_id", false);
  const auto event_id = move_id(args.body, "event_id", true);
  co_await set_photo_event(services.catalogue, photo_id, event_id);
  co_return json_reply(ok_reply());
}

Task<Response> delete_photo(Services& services, const RequestInfo&, const Args& args) {
  const auto photo_id = args.integer("photo_id");
  const auto stored = co_await photo_path(services.catalogue, photo_id);
  if (!stored) co_return error_reply(404, "Photo not found");

  const fs::path file = *stored;
  const std::string failure = co_await run_on(services.pool, [&file] { return remove_file(file); });
  if (!failure.empty()) co_return error_reply(500, "Cannot delete file: " + failure);

  co_await delete_photo_rows(services.catalogue, photo_id);
  // The photo's cached thumbnails go with it.
  if (ThumbCache* cache = services.thumbs.get()) {
    const std::string path = file.string();
    co_await run_on(services.pool, [cache, &path] { cache->forget(path); });
  }
  co_return json_reply(ok_reply());
}

}  // namespace nimbrel
