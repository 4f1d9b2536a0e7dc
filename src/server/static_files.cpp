/*
 * Answers a request for a frontend file by resolving the path on disk, comparing it with the
 * resolved root and reading the whole file into the reply, with a media type taken from its
 * extension. Each refusal is the same bare 404, so the reply does not tell a path outside the root
 * from a missing file.
 */
#include "server/static_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace nimbrel {

namespace fs = std::filesystem;

std::string media_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".map", "application/json"},
  };
  std::string ext = file.extension().string();
  // Lower case lets "A.JPG" find ".jpg". The cast is needed because tolower is undefined for
  // negative char values other than EOF.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

Task<Response> serve_static(Services& services, const std::string& relative) {
  // A NUL would end the name early once it reaches the system as a C string.
  if (relative.empty() || relative.find('\0') != std::string::npos) co_return bare_reply(404);
  std::error_code ec;
  const fs::path root = fs::canonical(services.frontend_dir, ec);
  if (ec) co_return bare_reply(404);
  // Resolving every link and ".." first means the prefix test sees where the file really is.
  const fs::path target = fs::weakly_canonical(root / fs::path(relative).relative_path(), ec);
  if (ec) co_return bare_reply(404);
  // Compares whole path components, not characters: with root /srv/app, the target /srv/app2/x
  // differs at the last root component and is refused.
  if (std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first != root.end())
    co_return bare_reply(404);
  if (!fs::is_regular_file(target, ec)) co_return bare_reply(404);
  std::ifstream in(target, std::ios::binary);
  if (!in) co_return bare_reply(404);
  std::ostringstream content;
  content << in.rdbuf();
  Response r;
  r.content_type = media_type_for(target);
  r.body = std::move(content).str();
  co_return r;
}

}  // namespace nimbrel
