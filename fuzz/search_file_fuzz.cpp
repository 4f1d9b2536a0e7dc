// The saved search copy and its rows file, as read back from disk at a start: any bytes
// are refused or read into rows whose every float row either reads back whole with its
// sum or is refused, never read past what the files hold. The input is the saved copy's
// length (4 bytes, little-endian), the copy, then the rows file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search/saved_index.h"

namespace {

// In memory where the system offers it: two files are written for every input, and
// removed after it (libFuzzer's end of a timed run skips exit handlers).
const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "fuzz-search-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return made;
}

void write(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t stated = static_cast<std::size_t>(data[0]) | (std::size_t{data[1]} << 8) |
                             (std::size_t{data[2]} << 16) | (std::size_t{data[3]} << 24);
  const std::size_t copy = std::min(stated, size - 4);
  std::filesystem::create_directory(folder());
  const std::filesystem::path file = folder() / "catalogue.db.search";
  write(file, data + 4, copy);
  write(nimbrel::rows_file_of(file), data + 4 + copy, size - 4 - copy);

  nimbrel::SavedIndex saved;
  nimbrel::UniqueFd rows;
  std::uint64_t rows_end = 0;
  const bool read = nimbrel::read_saved_index(file, saved, rows, rows_end);
  std::filesystem::remove_all(folder());
  if (!read) return 0;
  if (saved.codes.size() != saved.ids.size() * saved.dim || saved.at.size() != saved.ids.size() ||
      saved.sums.size() != saved.ids.size() || saved.scales.size() != saved.ids.size())
    std::abort();
  std::vector<float> values(saved.dim);
  for (std::size_t i = 0; i < saved.ids.size(); ++i) {
    if (saved.at[i] != nimbrel::NO_ROW && saved.at[i] + values.size() * sizeof(float) > rows_end)
      std::abort();  // a place outside the rows file was let through
    nimbrel::read_row(rows.get(), saved.at[i], saved.sums[i], values);
  }
  return 0;
}
