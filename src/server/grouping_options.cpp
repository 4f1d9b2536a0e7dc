#include "server/grouping_options.h"

#include "places/geocoder.h"

namespace nimbrel {

GroupingOptions page_grouping_options(bool join_trips) {
  GroupingOptions options;
  if (join_trips) {
    options.trips = true;
    options.name_place = [](double lat, double lon) { return get_city_name(lat, lon); };
  }
  return options;
}

}  // namespace nimbrel
