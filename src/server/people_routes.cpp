// The routes through which the user looks at a person and corrects the clustering. Each
// correction is one operation of database/people_edits.h in one catalogue transaction; its
// refusals (unknown ids, empty lists, a person merged into itself) come back as Error kinds
// and leave the catalogue as it was.
#include "database/people_edits.h"
#include "face_engine/face_job.h"
#include "face_engine/face_review.h"
#include "server/routes.h"

namespace nimbrel {

namespace {

// An object rather than a bare true, so that callers can add what their edit produced, such as
// `person_id` or `undone`.
Json ok_reply() {
  Json o = Json::object();
  o["ok"] = true;
  return o;
}

// Reads one required id. The order of the tests matters: `[]` on a const Json needs the key to
// exist, so `contains` comes first, and it is also false for a body that is no object. A string is
// refused before read_integer sees it, so "12" in quotes is an error however that function treats
// text.
std::int64_t body_id(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_string())
    throw Error(ErrorKind::invalid_input, std::string(key) + " must be an id");
  const auto id = read_integer(body[key]);
  if (!id) throw Error(ErrorKind::invalid_input, std::string(key) + " must be an id");
  return *id;
}

// All or nothing: [3, "4"] throws instead of yielding [3], so no edit is applied to part of a
// list. Order and repeats are kept, so [5, 5] comes back as two entries. Callers can rely on at
// least one id.
std::vector<std::int64_t> body_ids(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_array())
    throw Error(ErrorKind::invalid_input, std::string(key) + " must be a list of ids");
  std::vector<std::int64_t> ids;
  for (const Json& v : body[key]) {
    // Strings are turned into "no id" here, by the same rule as in body_id.
    const auto id = v.is_string() ? std::nullopt : read_integer(v);
    if (!id) throw Error(ErrorKind::invalid_input, std::string(key) + " must be a list of ids");
    ids.push_back(*id);
  }
  if (ids.empty()) throw Error(ErrorKind::invalid_input, std::string(key) + " must not be empty");
  return ids;
}

// The box is four numbers in the order x, y, w, h, so its far edge is x + w, not the third number.
// unassigned_faces_route adds its group keys to this object.
Json face_json(const FaceInfo& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["photo_id"] = f.photo_id;
  o["bbox"] = Json::array({f.x, f.y, f.w, f.h});
  o["confidence"] = f.confidence;
  o["source"] = f.by_user ? "user" : "auto";
  return o;
}

// Run before a person's photos or faces are listed, so that an unknown id is answered as not found
// instead of being handed on to the listing.
Task<> require_person(Catalogue& catalogue, std::int64_t person_id) {
  const bool there = co_await catalogue.run_read(
      [person_id](Connection& c) { return person_exists(c, person_id); });
  if (!there)
    throw Error(ErrorKind::not_found, "Person " + std::to_string(person_id) + " not found");
}

}  // namespace

Task<Response> person_photos(Services& services, const RequestInfo&, const Args& args) {
  const auto id = args.integer("person_id");
  const auto offset = args.integer("offset");
  const auto limit = args.integer("limit");
  co_await require_person(services.catalogue, id);
  // The lambda may capture by reference because its locals live in this coroutine's frame, which
  // waits until the read has finished. The edits below rely on the same.
  const PersonPhotoPage page = co_await services.catalogue.run_read(
      [&](Connection& c) { return list_person_photos(c, id, offset, limit); });
  Json reply = Json::object();
  reply["total"] = page.total;
  // Created before the loop: for a page without photos nothing would be pushed, and the key would
  // be missing from the reply.
  reply["photos"] = Json::array();
  for (const PersonPhoto& p : page.photos) {
    Json o = Json::object();
    o["id"] = p.id;
    o["path"] = p.path;
    o["filename"] = p.filename;
    o["taken_at"] = json_or_null(p.taken_at);
    o["face_id"] = p.face_id;
    reply["photos"].push_back(std::move(o));
  }
  co_return json_reply(reply);
}

Task<Response> person_faces(Services& services, const RequestInfo&, const Args& args) {
  const auto id = args.integer("person_id");
  co_await require_person(services.catalogue, id);
  const auto faces =
      co_await services.catalogue.run_read([&](Connection& c) { return list_person_faces(c, id); });
  // Must be an explicit array. A default Json is null, and that is what a person without faces
  // would be answered with.
  Json reply = Json::array();
  for (const FaceInfo& f : faces) reply.push_back(face_json(f));
  co_return json_reply(reply);
}

Task<Response> unassigned_faces_route(Services& services, const RequestInfo&, const Args& args) {
  const ReviewPage page = co_await unassigned_faces(services.catalogue, services.pool,
                                                    args.integer("offset"), args.integer("limit"));
  Json reply = Json::object();
  reply["total"] = page.total;
  reply["faces"] = Json::array();
  for (const ReviewFace& r : page.faces) {
    // The reply is a flat list without group objects, so each face carries its group and that
    // group's size itself.
    Json o = face_json(r.face);
    o["group"] = r.group;
    o["group_size"] = r.group_size;
    reply["faces"].push_back(std::move(o));
  }
  co_return json_reply(reply);
}

Task<Response> people_details(Services& services, const RequestInfo&, const Args&) {
  const auto people =
      co_await services.catalogue.run_read([](Connection& c) { return list_people_details(c); });
  Json reply = Json::array();
  for (const PersonDetails& p : people) {
    Json o = Json::object();
    o["id"] = p.id;
    o["name"] = json_or_null(p.name);
    o["face_count"] = p.face_count;
    // Hidden people are marked, not dropped, by this handler; leaving them out of view is up to
    // the reader of the reply.
    o["hidden"] = p.hidden;
    o["cover_face_id"] = json_or_null(p.cover_face_id);
    reply.push_back(std::move(o));
  }
  co_return json_reply(reply);
}

// Both inputs are read before run_write, so a malformed body never opens a write. With ids [4, 7]
// and into 2 the reply's `person_id` is 2, the person to show next.
Task<Response> merge_people(Services& services, const RequestInfo&, const Args& args) {
  const auto ids = body_ids(args.body, "ids");
  const auto into = body_id(args.body, "into");
  co_await services.catalogue.run_write([&](Connection& c) { merge_people_on(c, ids, into); });
  Json reply = ok_reply();
  reply["person_id"] = into;
  co_return json_reply(reply);
}

Task<Response> assign_faces(Services& services, const RequestInfo&, const Args& args) {
  const auto face_ids = body_ids(args.body, "face_ids");
  // An explicit null counts as not given, so {"person_id": 5, "new_person": null} assigns to
  // person 5.
  const bool to_new = args.body.contains("new_person") && !args.body["new_person"].is_null();
  const bool to_existing = args.body.contains("person_id") && !args.body["person_id"].is_null();
  // The two flags are equal when both targets are given and when neither is, so this one test
  // refuses both cases and leaves exactly one target.
  if (to_new == to_existing)
    throw Error(ErrorKind::invalid_input, "Give either person_id or new_person");
  std::int64_t person_id = 0;
  if (to_new) {
    // The type is tested first because `get<std::string>` throws a JSON type error on anything
    // else; the short circuit keeps a number or a list from reaching it.
    if (!args.body["new_person"].is_string() ||
        blank_name(args.body["new_person"].get<std::string>()))
      throw Error(ErrorKind::invalid_input, "The name must not be empty");
    const std::string name = args.body["new_person"].get<std::string>();
    // The new person's id is known only from the write's result. It is kept in the variable the
    // other branch fills too, so both answer in the same form.
    person_id = co_await services.catalogue.run_write(
        [&](Connection& c) { return assign_faces_to_new_person_on(c, face_ids, name); });
  } else {
    person_id = body_id(args.body, "person_id");
    co_await services.catalogue.run_write(
        [&](Connection& c) { assign_faces_on(c, face_ids, person_id); });
  }
  Json reply = ok_reply();
  reply["person_id"] = person_id;
  co_return json_reply(reply);
}

Task<Response> unassign_faces(Services& services, const RequestInfo&, const Args& args) {
  const auto face_ids = body_ids(args.body, "face_ids");
  co_await services.catalogue.run_write([&](Connection& c) { unassign_faces_on(c, face_ids); });
  co_return json_reply(ok_reply());
}

Task<Response> hide_person(Services& services, const RequestInfo&, const Args& args) {
  const auto id = body_id(args.body, "id");
  // Required, and a real boolean: 0, 1 and "true" are refused. A missing value must not pass for
  // false, or an incomplete request would show a hidden person again.
  if (!args.body.contains("hidden") || !args.body["hidden"].is_boolean())
    throw Error(ErrorKind::invalid_input, "hidden must be true or false");
  const bool hidden = args.body["hidden"].get<bool>();
  co_await services.catalogue.run_write(
      [&](Connection& c) { set_person_hidden_on(c, id, hidden); });
  co_return json_reply(ok_reply());
}

Task<Response> set_person_cover(Services& services, const RequestInfo&, const Args& args) {
  const auto person_id = body_id(args.body, "person_id");
  const auto face_id = body_id(args.body, "face_id");
  co_await services.catalogue.run_write(
      [&](Connection& c) { set_person_cover_on(c, person_id, face_id); });
  co_return json_reply(ok_reply());
}

Task<Response> undo_people_edit(Services& services, const RequestInfo&, const Args&) {
  const auto undone =
      co_await services.catalogue.run_write([](Connection& c) { return undo_people_edit_on(c); });
  // An empty result means there was no edit to take back. It is reported as a conflict, so the
  // page does not take it for a successful undo.
  if (!undone) throw Error(ErrorKind::conflict, "Nothing to undo");
  Json reply = ok_reply();
  reply["undone"] = *undone;
  co_return json_reply(reply);
}

Task<Response> faces_cluster(Services& services, const RequestInfo&, const Args&) {
  // The handler returns before any clustering is done; the job starts when the reply is streamed.
  // By then this frame may be gone, so the lambda may hold only what outlives the request, like
  // the process-wide `services`, and never a reference to a local or to the arguments.
  co_return stream_reply([&services](EventSink& out) {
    return run_face_clustering(out, services.catalogue, services.pool);
  });
}

}  // namespace nimbrel
