// The home that trips are measured from: what is in use, and the user's own choice.
#include <cmath>

#include "database/trips_store.h"
#include "event_engine/grouping_job.h"
#include "server/routes.h"

namespace nimbrel {

namespace {

// Without a home the three keys are still sent, as null, so the reply has the same shape in both
// cases.
Json home_reply(const HomeInUse& home) {
  Json out = Json::object();
  if (home.place) {
    out["lat"] = home.place->lat;
    out["lon"] = home.place->lon;
    out["source"] = home.source;
  } else {
    out["lat"] = nullptr;
    out["lon"] = nullptr;
    out["source"] = nullptr;
  }
  return out;
}

// A missing key, a non-number such as "45" in quotes, and a value beyond the limit all give
// nothing. The limit itself is allowed: 90 passes for latitude, 90.5 does not.
std::optional<double> coordinate(const Json& body, const char* key, double limit) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::abs(value) > limit) return std::nullopt;
  return value;
}

}  // namespace

Task<Response> get_home(Services& services, const RequestInfo&, const Args&) {
  const HomeInUse home = co_await home_in_use(services.catalogue, services.pool);
  co_return json_reply(home_reply(home));
}

Task<Response> set_home(Services& services, const RequestInfo&, const Args& args) {
  const auto lat = coordinate(args.body, "lat", 90);
  const auto lon = coordinate(args.body, "lon", 180);
  // Both values must pass before anything is stored, so half a place is never written.
  if (!lat || !lon)
    co_return error_reply(422, "Home needs lat (-90 to 90) and lon (-180 to 180) in degrees");
  co_await set_home_place(services.catalogue, GeoPoint{*lat, *lon});
  // Built from the values just stored, without working out the home in use again.
  co_return json_reply(home_reply({GeoPoint{*lat, *lon}, "user"}));
}

Task<Response> clear_home(Services& services, const RequestInfo&, const Args&) {
  co_await set_home_place(services.catalogue, std::nullopt);
  // Asked only after the user's choice is cleared, so the reply shows the home that applies
  // without it.
  const HomeInUse home = co_await home_in_use(services.catalogue, services.pool);
  co_return json_reply(home_reply(home));
}

}  // namespace nimbrel
