// The route table of the service, registered in its fixed order, and the handlers
// the frame answers itself.
#pragma once

#include "server/router.h"

namespace nimbrel {

Router build_router();

// The page's API declaration as it is written in index.html, and the same declaration
// naming `port`; the root route swaps the one for the other.
inline constexpr const char* API_DECLARATION = "const API = 'http://localhost:8000';";
std::string rewrite_api_port(const std::string& page, unsigned port);

// A folder text in normalised form: repeated separators collapsed, "." components and a
// trailing separator dropped; ".." stays and nothing is resolved.
std::string normalise_folder_text(const std::string& text);

// Catalogue routes.
// True when the name holds nothing but white space and control characters: such a name
// shows as nothing on the page and in folder names.
bool blank_name(const std::string& name);
Task<Response> get_people(Services&, const RequestInfo&, const Args&);
Task<Response> rename_person(Services&, const RequestInfo&, const Args&);
Task<Response> get_events(Services&, const RequestInfo&, const Args&);
Task<Response> rename_event(Services&, const RequestInfo&, const Args&);
Task<Response> event_photos(Services&, const RequestInfo&, const Args&);
Task<Response> duplicates_keep(Services&, const RequestInfo&, const Args&);
Task<Response> move_photo_to_event(Services&, const RequestInfo&, const Args&);
Task<Response> delete_photo(Services&, const RequestInfo&, const Args&);

// People routes: a person's photos and faces, the faces without a person, and the user's
// corrections (merge, assign, "not this person", hide, cover, undo), each one catalogue
// transaction; the re-clustering stream.
Task<Response> person_photos(Services&, const RequestInfo&, const Args&);
Task<Response> person_faces(Services&, const RequestInfo&, const Args&);
Task<Response> unassigned_faces_route(Services&, const RequestInfo&, const Args&);
Task<Response> people_details(Services&, const RequestInfo&, const Args&);
Task<Response> merge_people(Services&, const RequestInfo&, const Args&);
Task<Response> assign_faces(Services&, const RequestInfo&, const Args&);
Task<Response> unassign_faces(Services&, const RequestInfo&, const Args&);
Task<Response> hide_person(Services&, const RequestInfo&, const Args&);
Task<Response> set_person_cover(Services&, const RequestInfo&, const Args&);
Task<Response> undo_people_edit(Services&, const RequestInfo&, const Args&);
Task<Response> faces_cluster(Services&, const RequestInfo&, const Args&);
// The home of trips: in use (the user's, else inferred from the photos), set, forgotten.
// Each replies {lat, lon, source} ("user", "inferred"; all null without a home).
Task<Response> get_home(Services&, const RequestInfo&, const Args&);
Task<Response> set_home(Services&, const RequestInfo&, const Args&);
Task<Response> clear_home(Services&, const RequestInfo&, const Args&);

// Execution routes: carrying a plan out, undoing it, and what a re-run would weigh.
Task<Response> plan_execute(Services&, const RequestInfo&, Args&);
Task<Response> plan_undo(Services&, const RequestInfo&, const Args&);
Task<Response> plan_journal(Services&, const RequestInfo&, const Args&);
Task<Response> plan_cancel(Services&, const RequestInfo&, const Args&);
Task<Response> user_edits(Services&, const RequestInfo&, const Args&);

// Library routes: the status behind the cards, the photo grid and viewer, the duplicates
// comparison and the files a scan could not read.
Task<Response> get_status(Services&, const RequestInfo&, const Args&);
// The photo filters of a request's query (event_id, person_id, year, category), shared by
// the photo grid, its facets and the search; a 400 for a category that cannot be a key.
struct PhotoFilter;
PhotoFilter photo_filter_of(const RequestInfo& info, const Args& args);
// The page's fixed vocabulary: {"plan_options": the plan defaults, "category_labels":
// {key: display label}}, so that the page keeps no copies of its own.
Task<Response> get_defaults(Services&, const RequestInfo&, const Args&);
Task<Response> list_photos_route(Services&, const RequestInfo&, const Args&);
Task<Response> get_photo(Services&, const RequestInfo&, const Args&);
Task<Response> get_library_facets(Services&, const RequestInfo&, const Args&);
Task<Response> duplicates_details(Services&, const RequestInfo&, const Args&);
Task<Response> scan_unreadable(Services&, const RequestInfo&, const Args&);

// Thumbnail routes. cached_thumb is make_thumb through `cache` (which may be null);
// call it on the worker pool.
std::string cached_thumb(ThumbCache* cache, const std::string& path, int size);
Task<Response> event_thumb(Services&, const RequestInfo&, const Args&);
Task<Response> person_thumb(Services&, const RequestInfo&, const Args&);
Task<Response> face_thumb(Services&, const RequestInfo&, const Args&);
Task<Response> photo_thumb(Services&, const RequestInfo&, const Args&);

// Finding photos by likeness and by words.
Task<Response> similar_photos(Services&, const RequestInfo&, const Args&);
Task<Response> search_photos(Services&, const RequestInfo&, const Args&);

}  // namespace nimbrel
