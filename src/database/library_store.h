// What the page reads to show the library as a whole: the counts behind the step
// cards, the photos page by page with their filters, one photo's facts for the
// viewer, and the duplicate groups with enough of each member to compare them.
//
// Every operation is one read on its own connection (the catalogue's discipline) and
// is called from the loop. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

struct SessionSummary {
  std::int64_t id = 0;
  std::string folder_path;
  std::int64_t total_files = 0;
  std::int64_t scanned = 0;
  std::string status;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};

struct LibraryCounts {
  std::int64_t photos = 0;
  std::int64_t analysed = 0;
  // Photos that have at least one faces row (a placeholder row included).
  std::int64_t searched_for_faces = 0;
  // Real faces only: placeholder rows ("[]") are not faces.
  std::int64_t faces = 0;
  std::int64_t people = 0;
  std::int64_t events = 0;
  std::int64_t duplicate_groups = 0;
  std::optional<SessionSummary> last_session;
};

// Narrows the photo listing; an unset field does not filter.
struct PhotoFilter {
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> person_id;
  std::optional<std::int64_t> year;
  // The category of the event the photo belongs to.
  std::optional<std::string> category;
};

struct PhotoSummary {
  std::int64_t id = 0;
  std::string path;
  std::string filename;
  std::optional<std::string> taken_at;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<double> quality_score;
  std::optional<std::int64_t> event_id;
};

struct PhotoPage {
  std::int64_t total = 0;  // photos matching the filter, all pages together
  std::vector<PhotoSummary> photos;
};

struct PhotoDetail {
  PhotoSummary photo;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
  std::optional<std::string> event_name;
  std::optional<std::string> event_category;
  std::optional<std::int64_t> duplicate_group;
  bool is_best_in_group = false;
  std::optional<std::string> scanned_at;
  std::optional<std::string> processed_at;
};

struct CountedYear {
  std::int64_t year = 0;
  std::int64_t count = 0;
};
struct CountedCategory {
  std::string category;
  std::int64_t count = 0;
};
struct CountedEvent {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::int64_t count = 0;
};
struct CountedPerson {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::int64_t count = 0;  // photos, not faces
};
// The choices of each filter with the photos each would show, given the other filters:
// a choice that would show nothing is left out.
struct LibraryFacets {
  std::vector<CountedYear> years;           // newest first
  std::vector<CountedCategory> categories;  // most photos first
  std::vector<CountedEvent> events;         // by start date, undated first
  std::vector<CountedPerson> people;        // most photos first
  std::int64_t undated = 0;
};

struct DuplicateMember {
  PhotoSummary photo;
  std::optional<std::string> camera_model;
  bool is_best_in_group = false;
  std::optional<std::string> camera_make;
  std::optional<std::string> file_hash;  // MD5
};
struct DuplicateGroupDetail {
  std::int64_t group_id = 0;
  std::vector<DuplicateMember> members;  // the kept one first, then by quality
};

// The most photos one listing request returns.
inline constexpr std::int64_t MAX_PHOTO_PAGE = 500;

Task<LibraryCounts> library_counts(Catalogue& catalogue);
// Photos matching `filter`, newest first (undated after dated, then newest id first).
// `limit` is clamped to 1..MAX_PHOTO_PAGE and `offset` to 0 and up.
Task<PhotoPage> list_photos(Catalogue& catalogue, const PhotoFilter& filter, std::int64_t offset,
                            std::int64_t limit);
Task<std::optional<PhotoDetail>> photo_detail(Catalogue& catalogue, std::int64_t photo_id);
Task<LibraryFacets> library_facets(Catalogue& catalogue, const PhotoFilter& filter);
// The ids of every photo matching `filter`, lowest first.
Task<std::vector<std::int64_t>> photo_ids_matching(Catalogue& catalogue, const PhotoFilter& filter);
// The `limit` largest duplicate groups with every member.
Task<std::vector<DuplicateGroupDetail>> duplicate_details(Catalogue& catalogue, std::int64_t limit);

}  // namespace nimbrel
