/*
 * Turns a job's progress events into lines of text and writes them for one stage. progress_text
 * builds the text alone, and emit puts the padded stage label in front of it and either overwrites
 * the current terminal line or adds a new one. bar_open_ links the methods that write: it is set
 * while the cursor rests on an unfinished bar line, so that note knows to erase it and the
 * destructor knows to end it.
 */
#include "app/terminal_sink.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "common/json_text.h"

namespace nimbrel {

namespace {

constexpr int BAR_WIDTH = 30;
// The longest stage label, "[duplicates]", takes 12 characters, so 13 keeps one space before the
// text and lines the stages up.
constexpr int LABEL_WIDTH = 13;

// The members progress_text places itself; every other plain value is a summary item.
bool placed(const std::string& key) {
  return key == "status" || key == "total" || key == "scanned" || key == "processed" ||
         key == "percent" || key == "message";
}

// Rounds down, so 99.9 percent of 30 cells fills 29 and a full bar means 100. The clamp matters
// because a job's percentage can pass 100, and width - filled would then be negative.
std::string bar(double percent, int width) {
  const int filled = std::clamp(static_cast<int>(std::floor(percent / 100.0 * width)), 0, width);
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

}  // namespace

std::string progress_text(const Json& event, int bar_width) {
  std::ostringstream text;
  const auto count_key = event.contains("scanned")     ? "scanned"
                         : event.contains("processed") ? "processed"
                                                       : nullptr;
  std::optional<double> percent;
  // The event's own percentage wins; otherwise it is worked out from the counts, 40 of 160 giving
  // 25.0. A total of 0 gives no percentage, which avoids the division.
  if (event.contains("percent") && event["percent"].is_number()) {
    percent = event["percent"].get<double>();
  } else if (count_key && event.contains("total") && event["total"].get<double>() > 0) {
    percent = event[count_key].get<double>() / event["total"].get<double>() * 100.0;
  }
  if (bar_width > 0) text << bar(percent.value_or(0.0), bar_width) << ' ';
  if (event.contains("status")) text << event["status"].get<std::string>();
  if (count_key && event.contains("total"))
    text << ' ' << json_dumps(event[count_key]) << '/' << json_dumps(event["total"]);
  if (percent) text << ' ' << std::fixed << std::setprecision(1) << *percent << '%';
  if (event.contains("message") && event["message"].is_string())
    text << "  " << event["message"].get<std::string>();
  for (const auto& [key, value] : event.items()) {
    if (placed(key) || value.is_structured()) continue;
    text << "  " << key << '=' << json_dumps(value);
  }
  return text.str();
}

TerminalSink::~TerminalSink() {
  if (bar_open_) out_ << '\n' << std::flush;
}

Task<> TerminalSink::emit(const Json& event) {
  // Checked before anything is written, so a stopped stage leaves its last line as it was.
  if (stop_ && *stop_) throw ClientGone();
  std::ostringstream label;
  label << std::left << std::setw(LABEL_WIDTH) << ("[" + stage_ + "]");
  if (terminal_) {
    // Carriage return and erase-to-end redraw the stage's one line in place.
    out_ << "\r\x1b[K" << label.str() << progress_text(event, BAR_WIDTH) << std::flush;
    bar_open_ = true;
  } else {
    out_ << label.str() << progress_text(event, 0) << '\n' << std::flush;
  }
  co_return;
}

// The erased bar is not redrawn here: the next emit draws it on the line below the note.
void TerminalSink::note(const std::string& line) {
  if (terminal_ && bar_open_) out_ << "\r\x1b[K";
  out_ << line << '\n';
  bar_open_ = false;
  out_ << std::flush;
}

}  // namespace nimbrel
