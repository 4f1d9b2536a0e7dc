/*
 * Ranks copies of one picture by a chain of comparisons and puts the deciding one into words.
 * keep_rather is the order and best_member scans a group with it; keep_reason uses both to find
 * the winner and the runner-up, and why_first names the first difference between them. The chain
 * is spelled out in keep_rather, in why_first and in the sentence for a choice made by hand, so a
 * change to its steps or to the defaults for missing values belongs in all of them, or the reason
 * shown would contradict the mark.
 */
#include "dedupe/keep_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "common/json_text.h"

namespace nimbrel {
namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A photo without a score ties with one that scored exactly 0.
double score_of(const KeepCandidate& c) { return c.quality.value_or(0.0); }

std::string quoted(const KeepCandidate& c) { return "\u201C" + c.filename + "\u201D"; }

std::string size_text(const KeepCandidate& c) {
  // pixels() is 0 when either side is unknown, so this test also guards the dereferences below.
  if (c.pixels() == 0) return "an unknown size";
  return std::to_string(*c.width) + " \u00D7 " + std::to_string(*c.height);
}

// File sizes as the page writes them: 1,024-based units, one decimal below 10.
std::string bytes_text(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const UNITS[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so huge sizes stay in TB instead of running off the table. 1,536 bytes
  // give "1.5 KB" and 20,480 give "20 KB".
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, UNITS[unit]);
  return text;
}

std::string with_thousands(std::int64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right so that earlier insertions do not shift later positions: 1234567 becomes
  // 1234,567 and then 1,234,567. Stopping at 0 avoids a leading comma for 123456.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

std::string score_text(const KeepCandidate& c) {
  return c.quality ? format_real(*c.quality) : "0 (not analysed)";
}

// Two names read “a” and “b”, three read “a”, “b” and “c”.
std::string names(const std::vector<const KeepCandidate*>& kept) {
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += i + 1 == kept.size() ? " and " : ", ";
    out += quoted(*kept[i]);
  }
  return out;
}

// Why `best` comes before `next`, the runner-up, by the first rule that separates them.
std::string why_first(const KeepCandidate& best, const KeepCandidate& next) {
  if (best.pixels() != next.pixels()) {
    return "Kept because it has the most pixels: " + size_text(best) + ", against " +
           size_text(next) + " for the next largest copy.";
  }
  // From here on the pixel counts are equal, so the size of `best` speaks for both, or neither has
  // a usable size.
  const std::string lead = best.pixels() != 0
                               ? "It has as many pixels as the next copy (" + size_text(best) + ")"
                               : "The copies\u2019 pixel sizes are unknown";
  // `best` ranks first, so when the two differ it is `next` that lacks the metadata.
  if (best.camera_metadata != next.camera_metadata) {
    return lead +
           ", and it is kept because it still carries its camera\u2019s metadata (capture time "
           "or camera), which " +
           quoted(next) + " has lost.";
  }
  const std::string metadata = best.camera_metadata ? "; both carry their camera\u2019s metadata"
                                                    : "; neither carries camera metadata";
  // An unknown file size counts as 0, as in keep_rather.
  const std::int64_t mine = best.file_size.value_or(0), theirs = next.file_size.value_or(0);
  if (mine != theirs) {
    std::string a = bytes_text(mine), b = bytes_text(theirs);
    // Sizes that round alike are told apart by their bytes.
    if (a == b) {
      // For example, 2,010,000 and 2,000,000 bytes both round to "1.9 MB", so the sentence gives
      // the full numbers instead.
      a = with_thousands(mine) + " bytes";
      b = with_thousands(theirs);
    }
    return lead + metadata + "; it is kept as the larger file, the less compressed: " + a +
           " against " + b + ".";
  }
  if (score_of(best) != score_of(next)) {
    return lead + metadata +
           "; the files are the same size, and it is kept for its higher quality score: " +
           score_text(best) + " against " + score_text(next) + ".";
  }
  return lead + metadata +
         "; the files are the same size and the quality scores equal, so the one catalogued "
         "first is kept.";
}

}  // namespace

bool has_camera_metadata(const std::optional<std::string>& taken_at,
                         const std::optional<std::string>& camera_make,
                         const std::optional<std::string>& camera_model) {
  return present(taken_at) || present(camera_make) || present(camera_model);
}

bool keep_rather(const KeepCandidate& a, const KeepCandidate& b) {
  // An unknown size counts as 0 pixels and loses to a known one. As this comes first, a 4000 ×
  // 3000 copy without metadata beats a 2000 × 1500 copy that has it.
  if (a.pixels() != b.pixels()) return a.pixels() > b.pixels();
  if (a.camera_metadata != b.camera_metadata) return a.camera_metadata;
  const std::int64_t size_a = a.file_size.value_or(0), size_b = b.file_size.value_or(0);
  if (size_a != size_b) return size_a > size_b;
  if (score_of(a) != score_of(b)) return score_of(a) > score_of(b);
  // Distinct ids settle what is left, so the result does not depend on the order of the group.
  return a.id < b.id;
}

std::size_t best_member(const std::vector<KeepCandidate>& group) {
  // For an empty group this would return 0, which is no valid position.
  std::size_t best = 0;
  for (std::size_t i = 1; i < group.size(); ++i) {
    if (keep_rather(group[i], group[best])) best = i;
  }
  return best;
}

std::string keep_reason(const std::vector<KeepCandidate>& group,
                        const std::vector<std::int64_t>& kept) {
  // Ids in `kept` that are not in the group are ignored. The pointers refer into `group`, which
  // must stay unchanged while they are used.
  std::vector<const KeepCandidate*> marked;
  for (const KeepCandidate& c : group) {
    if (std::find(kept.begin(), kept.end(), c.id) != kept.end()) marked.push_back(&c);
  }
  if (marked.empty() || group.size() < 2) {
    if (!marked.empty()) return "It is the only photo left in this group.";
    return "No photo of this group is marked to keep, so all of them count as duplicates when "
           "organising. Choose one below.";
  }
  const KeepCandidate& best = group[best_member(group)];
  // Marking the rule's pick together with another photo also counts as chosen by hand. A choice by
  // hand that equals the rule's pick cannot be told apart and gets the rule's reason.
  if (marked.size() != 1 || marked.front()->id != best.id) {
    return "Chosen by hand: " + names(marked) + (marked.size() == 1 ? " is" : " are") +
           " kept, where the rule (most pixels, then the camera\u2019s metadata, then the larger "
           "file, then the quality score) would keep " +
           quoted(best) + ".";
  }
  // The runner-up is the best of the rest. At least two members with distinct ids guarantee that
  // one is found before the dereference below.
  const KeepCandidate* next = nullptr;
  for (const KeepCandidate& c : group) {
    if (c.id != best.id && (next == nullptr || keep_rather(c, *next))) next = &c;
  }
  return why_first(best, *next);
}

}  // namespace nimbrel
