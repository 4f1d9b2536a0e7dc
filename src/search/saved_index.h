// The files the embedding index is kept in between starts, apart from the index itself:
// nothing here knows the loop or the catalogue, so the reading of these files (bytes from
// disk, trusted only once checked) is also exercised on its own by a fuzz target.
//
// The saved copy: a header, every photo's stamp, then the ids, scales, float-row places,
// float-row sums and codes of the rows, each part padded to 8 bytes, and a checksum of
// all of it last. The float rows are in a second file beside it, appended to as rows are
// read and never rewritten in place (a fresh or compacted one replaces it by rename), so
// the rows a saved copy names stay where it says; each is checked against its sum when
// read. Both hold this machine's byte order: they are caches, rebuilt from the catalogue
// whenever they do not read back exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"

namespace nimbrel {

// A float row's place in the rows file when it was never written there.
inline constexpr std::uint64_t NO_ROW = ~std::uint64_t{0};

// What a saved copy holds, read back.
struct SavedIndex {
  std::size_t dim = 0;
  std::vector<std::int64_t> ids;
  std::vector<float> scales;
  std::vector<std::uint64_t> at;    // each row's place in the rows file, or NO_ROW
  std::vector<std::uint64_t> sums;  // each row's float values' sum
  std::vector<std::int8_t> codes;   // ids.size() x dim
  std::unordered_map<std::int64_t, std::string> stamps;
  std::string watermark;
  std::uint64_t at_watermark = 0;
  std::int64_t last_top_id = 0;
  std::int64_t highest_id = 0;
};

// The same, as the index holds it, for writing.
struct SavedIndexView {
  std::size_t dim = 0;
  std::span<const std::int64_t> ids;
  std::span<const float> scales;
  std::span<const std::uint64_t> at;
  std::span<const std::uint64_t> sums;
  std::span<const std::int8_t> codes;
  const std::unordered_map<std::int64_t, std::string>* stamps = nullptr;
  std::string_view watermark;
  std::uint64_t at_watermark = 0;
  std::int64_t last_top_id = 0;
  std::int64_t highest_id = 0;
};

// Where the float rows of the copy saved in `search_file` are kept: beside that.
std::filesystem::path rows_file_of(const std::filesystem::path& search_file);

// Writes the copy to `file` (a temporary file, flushed, then renamed over it) once the
// rows file `rows` (when open) is flushed. False, any earlier file left, on failure.
bool write_saved_index(const std::filesystem::path& file, const SavedIndexView& index, int rows);

// Reads the copy in `file` and opens its rows file for reading and appending. False, with
// `out` unspecified, when either is missing, of another version, cut short or damaged
// (every row named and its stamp present, each row's place within the rows file).
bool read_saved_index(const std::filesystem::path& file, SavedIndex& out, UniqueFd& rows,
                      std::uint64_t& rows_end);

// The sum a float row is checked against.
std::uint64_t row_sum(std::span<const float> values);
// Appends `values` at `at`; false when the file cannot take them.
bool write_row(int rows, std::span<const float> values, std::uint64_t at);
// Reads the row at `at` into `values` (already of the row's size): true only when it
// was read whole and its sum is `sum`.
bool read_row(int rows, std::uint64_t at, std::uint64_t sum, std::span<float> values);

}  // namespace nimbrel
