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

std::int64_t move_photo_paths_on(Connection& c, const std::vector<PathChange>& changes) {
  std::int64_t moved = 0;
  for (const auto& change : changes) {
    if (change.from == change.to) continue;
    const auto slash = change.to.rfind('/');
    const std::string filename =
        slash == std::string::npos ? change.to : change.to.substr(slash + 1);
    // OR IGNORE: a row already at the new path (a stale row of a file that was there
    // once) keeps the unique path; the moved photo's row then stays as it was.
    const auto n = c.execute("UPDATE OR IGNORE photos SET path = ?, filename = ? WHERE path = ?",
                             {change.to, filename, change.from});
    if (n == 0) continue;
    moved += n;
    c.execute("UPDATE people SET thumbnail_path = ? WHERE thumbnail_path = ?",
              {change.to, change.from});
    c.execute("UPDATE events SET thumbnail_path = ? WHERE thumbnail_path = ?",
              {change.to, change.from});
  }
  return moved;
}

std::vector<std::string> scanned_folders_on(Connection& c) {
  std::vector<std::string> folders;
  // A session that never ran (still "pending") has catalogued nothing: its folder is no
  // library of the plan's, and a mistaken one must not hold every plan back.
  c.for_each_row("SELECT DISTINCT folder_path FROM scan_sessions WHERE status != 'pending'", {},
                 [&](const RowView& row) { folders.emplace_back(row.text(0)); });
  return folders;
}

}  // namespace nimbrel
