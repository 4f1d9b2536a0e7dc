// The index's side of its files (search/saved_index.h says what they hold): the float
// rows written as rows are stored, read back for the exact scores, compacted when old
// values outweigh the live ones, and the saved copy written and read.
#include <fcntl.h>
#include <unistd.h>

#include "search/embedding_index.h"
#include "search/saved_index.h"

namespace nimbrel {

void EmbeddingIndex::start_rows(const std::filesystem::path& file) {
  rows_path_ = rows_file_of(file);
  ::unlink(rows_path_.c_str());
  // Without a rows file every candidate is scored from the catalogue, as it would be.
  rows_ = UniqueFd(::open(rows_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  rows_end_ = 0;
}

void EmbeddingIndex::append_row(std::size_t row, const std::vector<float>& values) {
  at_[row] = NO_ROW;
  const std::size_t bytes = values.size() * sizeof(float);
  if (!rows_.valid() || !write_row(rows_.get(), values, rows_end_)) return;
  at_[row] = rows_end_;
  sums_[row] = row_sum(values);
  rows_end_ += bytes;
}

std::vector<RankedPhoto> EmbeddingIndex::exact_scores(std::span<const float> query,
                                                      const std::vector<RankedPhoto>& candidates,
                                                      std::vector<std::int64_t>& unreadable) const {
  std::vector<RankedPhoto> out;
  out.reserve(candidates.size());
  std::vector<float> values(dim_);
  for (const RankedPhoto& c : candidates) {
    const auto it = row_of_.find(c.id);
    const std::size_t row = it == row_of_.end() ? 0 : it->second;
    const bool read =
        it != row_of_.end() && rows_.valid() && read_row(rows_.get(), at_[row], sums_[row], values);
    const auto cosine = read ? exact_cosine(values, query) : std::nullopt;
    if (cosine) {
      out.push_back(RankedPhoto{c.id, *cosine});
    } else {
      unreadable.push_back(c.id);
    }
  }
  return out;
}

void EmbeddingIndex::compact_rows() {
  // Rows analysed again or dropped leave their old values behind; once those outweigh
  // the live rows, the live ones are copied to a new file that replaces the old.
  const std::uint64_t live = ids_.size() * dim_ * sizeof(float);
  constexpr std::uint64_t SLACK = std::uint64_t{64} << 20;
  if (!rows_.valid() || rows_end_ <= 2 * live + SLACK) return;
  std::filesystem::path temp = rows_path_;
  temp += ".tmp";
  UniqueFd fresh(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fresh.valid()) return;
  std::vector<float> values(dim_);
  std::uint64_t end = 0;
  std::vector<std::uint64_t> at(at_.size(), NO_ROW);
  for (std::size_t row = 0; row < ids_.size(); ++row) {
    // A row that fails is scored from the catalogue when needed, and written again.
    if (!read_row(rows_.get(), at_[row], sums_[row], values)) continue;
    if (!write_row(fresh.get(), values, end)) {
      ::unlink(temp.c_str());
      return;
    }
    at[row] = end;
    end += dim_ * sizeof(float);
  }
  if (::fsync(fresh.get()) != 0 || ::rename(temp.c_str(), rows_path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  rows_ = std::move(fresh);
  rows_end_ = end;
  at_ = std::move(at);
  // The saved copy names the old places: it is written again at once.
  changed_ = true;
}

bool EmbeddingIndex::save(const std::filesystem::path& file) const {
  SavedIndexView view;
  view.dim = dim_;
  view.ids = ids_;
  view.scales = scales_;
  view.at = at_;
  view.sums = sums_;
  view.codes = codes_;
  view.stamps = &stamps_;
  view.watermark = watermark_;
  view.at_watermark = at_watermark_;
  view.last_top_id = last_top_id_;
  view.highest_id = highest_id_;
  return write_saved_index(file, view, rows_.get());
}

bool EmbeddingIndex::load(const std::filesystem::path& file) {
  clear();
  SavedIndex saved;
  if (!read_saved_index(file, saved, rows_, rows_end_)) {
    clear();
    return false;
  }
  row_of_.reserve(saved.ids.size());
  for (std::size_t i = 0; i < saved.ids.size(); ++i) {
    if (!row_of_.emplace(saved.ids[i], i).second) {
      clear();
      return false;
    }
  }
  rows_path_ = rows_file_of(file);
  dim_ = saved.dim;
  ids_ = std::move(saved.ids);
  scales_ = std::move(saved.scales);
  at_ = std::move(saved.at);
  sums_ = std::move(saved.sums);
  codes_ = std::move(saved.codes);
  stamps_ = std::move(saved.stamps);
  watermark_ = std::move(saved.watermark);
  at_watermark_ = saved.at_watermark;
  last_top_id_ = saved.last_top_id;
  highest_id_ = saved.highest_id;
  return true;
}

}  // namespace nimbrel
