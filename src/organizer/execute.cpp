#include "organizer/execute.h"

#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "common/json_text.h"
#include "organizer/file_ops.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool _cancel_execute = false;

constexpr std::string_view PEOPLE_PREFIX = "__people__";
constexpr std::int64_t PROGRESS_EVERY = 25;
constexpr std::int64_t LOOP_TURN_EVERY = 100;
constexpr std::size_t ERRORS_SENT = 10;

bool is_people_key(std::string_view key) { return key.starts_with(PEOPLE_PREFIX); }

// The source path inside "__people__" + name + "__" + path. The path follows the
// first "__" after the name, unless the name itself holds "__": catalogued paths are
// absolute, so a later "__" followed by "/" marks the path then.
std::string people_source(std::string_view key) {
  const std::string_view rest = key.substr(PEOPLE_PREFIX.size());
  auto sep = rest.find("__");
  if (sep == std::string_view::npos) return std::string(rest);  // no path at all: fails as a source
  const std::string_view first = rest.substr(sep + 2);
  if (first.starts_with('/')) return std::string(first);
  const auto later = rest.find("__/", sep + 2);
  return std::string(later != std::string_view::npos ? rest.substr(later + 2) : first);
}

Json empty_plan_event() { return Json{{"status", "done"}, {"message", "Plan je prazan."}}; }

Json start_event(std::int64_t total, const std::string& mode) {
  return Json{{"status", "executing"}, {"total", total}, {"done", 0}, {"mode", mode}};
}

Json cancelled_event(std::int64_t total, std::int64_t done) {
  return Json{{"status", "cancelled"},
              {"total", total},
              {"done", done},
              {"message", "Cancelled after " + std::to_string(done) + " files."}};
}

Json done_event(std::int64_t total, std::int64_t done, std::size_t error_count, Json errors) {
  return Json{{"status", "done"},
              {"total", total},
              {"done", done},
              {"errors", static_cast<std::int64_t>(error_count)},
              {"error_list", std::move(errors)}};
}

Json progress_event(std::int64_t total, std::int64_t done) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return Json{
      {"status", "executing"}, {"total", total}, {"done", done}, {"percent", round_to(percent, 1)}};
}

// One run's memory of where main entries went, so that in "move" mode the photo's
// people copies come from its new place rather than fail on the old one.
using MovedFiles = std::unordered_map<std::string, std::string>;

void carry_out(const std::string& key, const Json& destination, const std::string& source,
               bool move, MovedFiles& moved) {
  if (!destination.is_string())
    throw std::invalid_argument("destination is not a path text: " + json_dumps(destination));
  const fs::path dest(destination.get<std::string>());
  if (dest.empty()) throw std::invalid_argument("empty destination for '" + source + "'");
  if (dest.has_parent_path()) make_folders(dest.parent_path());
  const fs::path target = free_name(dest);

  if (is_people_key(key)) {
    auto it = moved.find(source);
    copy_file_safely(it != moved.end() ? fs::path(it->second) : fs::path(source), target);
  } else if (move) {
    moved[source] = move_file_safely(source, target).string();
  } else {
    copy_file_safely(source, target);
  }
}

}  // namespace

void request_cancel() { _cancel_execute = true; }
void reset_cancel() { _cancel_execute = false; }

Task<> execute_plan(EventSink& out, Json plan, std::string mode) {
  reset_cancel();
  if (!plan.is_object())
    throw std::invalid_argument("the plan must be an object of source to destination");
  const auto total = static_cast<std::int64_t>(plan.size());
  // Events are built before they are awaited: g++ 12 cannot keep a braced
  // initializer list alive across a suspension point.
  if (total == 0) {
    const Json empty = empty_plan_event();
    co_await out.emit(empty);
    co_return;
  }
  const Json start = start_event(total, mode);
  co_await out.emit(start);

  const bool move = mode == "move";
  std::int64_t done = 0;
  Json errors = Json::array();
  std::size_t error_count = 0;
  MovedFiles moved;
  for (auto member = plan.begin(); member != plan.end(); ++member) {
    const std::string& key = member.key();
    const Json& destination = member.value();
    if (_cancel_execute) {
      const Json cancelled = cancelled_event(total, done);
      co_await out.emit(cancelled);
      reset_cancel();
      co_return;
    }
    const std::string source = is_people_key(key) ? people_source(key) : key;
    bool ok = false;
    try {
      carry_out(key, destination, source, move, moved);
      ok = true;
    } catch (const std::exception& e) {
      if (++error_count <= ERRORS_SENT)
        errors.push_back(Json{{"file", source}, {"error", e.what()}});
    }
    if (ok && ++done % PROGRESS_EVERY == 0) {
      const Json progress = progress_event(total, done);
      co_await out.emit(progress);
    }
    if (done % LOOP_TURN_EVERY == 0) co_await yield_to_loop();
  }
  const Json end = done_event(total, done, error_count, std::move(errors));
  co_await out.emit(end);
}

}  // namespace nimbrel
