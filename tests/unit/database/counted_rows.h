// The status's counts as counting the rows gives them, to hold the kept counts against.
#pragma once

#include <string>

#include "database/connection.h"
#include "database/library_store.h"

namespace nimbrel::test {

inline LibraryCounts counted_rows(Connection& c) {
  LibraryCounts n;
  n.photos = c.integer_of("SELECT COUNT(*) FROM photos");
  n.analysed = c.integer_of("SELECT COUNT(*) FROM photos WHERE processed_at IS NOT NULL");
  n.searched_for_faces = c.integer_of("SELECT COUNT(DISTINCT photo_id) FROM faces");
  n.faces = c.integer_of("SELECT COUNT(*) FROM face_embeddings");
  n.people = c.integer_of("SELECT COUNT(*) FROM people");
  n.events = c.integer_of("SELECT COUNT(*) FROM events");
  n.duplicate_groups = c.integer_of(
      "SELECT COUNT(DISTINCT duplicate_group) FROM photos WHERE duplicate_group IS NOT NULL");
  return n;
}

// The counts as one line, so that a mismatch shows every count at once.
inline std::string counts_line(const LibraryCounts& n) {
  return "photos " + std::to_string(n.photos) + ", analysed " + std::to_string(n.analysed) +
         ", searched for faces " + std::to_string(n.searched_for_faces) + ", faces " +
         std::to_string(n.faces) + ", people " + std::to_string(n.people) + ", events " +
         std::to_string(n.events) + ", duplicate groups " + std::to_string(n.duplicate_groups);
}

}  // namespace nimbrel::test
