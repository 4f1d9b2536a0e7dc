#include "database/file_records.h"

namespace nimbrel {

std::unordered_map<std::string, CataloguedFile> catalogued_files_on(
    Connection& c, const std::unordered_set<std::string>& paths) {
  std::unordered_map<std::string, CataloguedFile> out;
  if (paths.empty()) return out;
  // One pass over the table: a plan usually names most of the catalogue.
  c.for_each_row(
      "SELECT path, file_size, file_hash, CAST(strftime('%s', scanned_at) AS INTEGER) FROM photos",
      {}, [&](const RowView& row) {
        std::string path(row.text(0));
        if (!paths.contains(path)) return;
        CataloguedFile f;
        if (row.is_integer(1)) f.size = row.integer(1);
        if (!row.is_null(2) && !row.is_number(2)) f.md5 = std::string(row.text(2));
        if (row.is_integer(3)) f.scanned_at = row.integer(3);
        out.emplace(std::move(path), std::move(f));
      });
  return out;
}

std::vector<std::string> scanned_folders_on(Connection& c) {
  std::vector<std::string> folders;
  c.for_each_row("SELECT DISTINCT folder_path FROM scan_sessions", {},
                 [&](const RowView& row) { folders.emplace_back(row.text(0)); });
  return folders;
}

}  // namespace nimbrel
