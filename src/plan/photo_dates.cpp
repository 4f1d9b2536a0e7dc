#include "plan/photo_dates.h"

#include "common/datetime.h"

namespace nimbrel {

std::optional<CalendarDate> read_calendar_date(std::string_view text) {
  const auto dt = parse_iso_datetime(text);
  if (!dt) return std::nullopt;
  return CalendarDate{dt->year, dt->month, dt->day};
}

}  // namespace nimbrel
