#include "places/geocoder.h"

#include <nanoflann.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#ifndef NIMBREL_DEPS_DIR
#define NIMBREL_DEPS_DIR ".deps"
#endif

namespace nimbrel {
namespace {

struct Place {
  std::string name;
  std::string admin1_code;  // "HR.15"
  std::string admin2_code;  // "HR.15.1234", empty when the place records none
};

// Reads an array of flat objects of text values, handing each finished object to
// `on_object` as (key, value) pairs. A streaming reader: the 17 MB place list never
// becomes a document tree in memory.
class FlatObjectReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  explicit FlatObjectReader(std::function<void(Fields&)> on_object)
      : on_object_(std::move(on_object)) {}

  bool null() override { return value(""); }
  bool boolean(bool) override { return value(""); }
  bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return value(s); }
  bool string(string_t& s) override { return value(std::move(s)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    fields_.clear();
    return ++depth_ == 2;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    on_object_(fields_);
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    throw std::runtime_error("place data unreadable at byte " + std::to_string(position) + ": " +
                             e.what());
  }

 private:
  bool value(std::string v) {
    if (depth_ != 2) return false;
    fields_.emplace_back(std::move(key_), std::move(v));
    return true;
  }
  std::function<void(Fields&)> on_object_;
  Fields fields_;
  std::string key_;
  int depth_ = 0;
};

void read_flat_objects(const std::filesystem::path& file,
                       std::function<void(FlatObjectReader::Fields&)> on_object) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  FlatObjectReader reader(std::move(on_object));
  if (!nlohmann::json::sax_parse(in, &reader))
    throw std::runtime_error("unexpected structure in " + file.string());
}

double to_double(const std::string& text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw std::runtime_error("bad coordinate " + text);
  return v;
}

std::array<double, 3> unit_vector(double lat_deg, double lon_deg) {
  const double lat = lat_deg * M_PI / 180.0;
  const double lon = lon_deg * M_PI / 180.0;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// The nanoflann dataset adaptor over the places' unit vectors.
struct PointCloud {
  std::vector<std::array<double, 3>> points;
  std::size_t kdtree_get_point_count() const { return points.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t dim) const { return points[i][dim]; }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    return false;
  }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud>,
                                                   PointCloud, 3, std::uint32_t>;

bool data_present() {
  std::error_code ec;
  return std::filesystem::is_regular_file(geocoder_data_dir() / "cities.json", ec);
}

// Loaded once, at the first lookup; a load that fails leaves null for good, so a
// broken data file costs one attempt, not one per photo.
const PlaceIndex* geocoder() {
  static const std::unique_ptr<const PlaceIndex> instance =
      []() -> std::unique_ptr<const PlaceIndex> {
    try {
      return std::make_unique<const PlaceIndex>(geocoder_data_dir());
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return instance.get();
}

}  // namespace

struct PlaceIndex::Data {
  PointCloud cloud;
  std::vector<Place> places;
  std::unordered_map<std::string, std::string> area_names;  // "HR.15" and "HR.15.1234" codes
  std::unique_ptr<KdTree> tree;
};

PlaceIndex::PlaceIndex(const std::filesystem::path& dir) : data_(std::make_unique<Data>()) {
  Data& d = *data_;
  read_flat_objects(dir / "cities.json", [&d](FlatObjectReader::Fields& fields) {
    std::string lat, lng, country, admin1, admin2;
    Place p;
    for (auto& [k, v] : fields) {
      if (k == "name")
        p.name = std::move(v);
      else if (k == "lat")
        lat = std::move(v);
      else if (k == "lng")
        lng = std::move(v);
      else if (k == "country")
        country = std::move(v);
      else if (k == "admin1")
        admin1 = std::move(v);
      else if (k == "admin2")
        admin2 = std::move(v);
    }
    if (lat.empty() || lng.empty()) return;
    d.cloud.points.push_back(unit_vector(to_double(lat), to_double(lng)));
    if (!admin1.empty()) p.admin1_code = country + "." + admin1;
    if (!admin1.empty() && !admin2.empty()) p.admin2_code = p.admin1_code + "." + admin2;
    d.places.push_back(std::move(p));
  });
  for (const char* file : {"admin1.json", "admin2.json"}) {
    read_flat_objects(dir / file, [&d](FlatObjectReader::Fields& fields) {
      std::string code, name;
      for (auto& [k, v] : fields) {
        if (k == "code")
          code = std::move(v);
        else if (k == "name")
          name = std::move(v);
      }
      if (!code.empty()) d.area_names.emplace(std::move(code), std::move(name));
    });
  }
  if (d.places.empty()) throw std::runtime_error("no places in " + (dir / "cities.json").string());
  d.tree = std::make_unique<KdTree>(3, d.cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  d.tree->buildIndex();
}

PlaceIndex::~PlaceIndex() = default;

std::optional<std::string> PlaceIndex::nearest(double lat, double lon) const {
  const auto q = unit_vector(lat, lon);
  std::uint32_t index = 0;
  double dist = 0;
  if (data_->tree->knnSearch(q.data(), 1, &index, &dist) == 0) return std::nullopt;
  const Place& p = data_->places[index];
  if (!p.name.empty()) return p.name;
  for (const auto* code : {&p.admin2_code, &p.admin1_code}) {
    if (code->empty()) continue;
    auto it = data_->area_names.find(*code);
    if (it != data_->area_names.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::filesystem::path geocoder_data_dir() {
  return std::filesystem::path(NIMBREL_DEPS_DIR) / "cities";
}

const bool RG_AVAILABLE = data_present();

std::optional<std::string> get_city_name(std::optional<double> lat, std::optional<double> lon) {
  if (!RG_AVAILABLE || !lat || !lon) return std::nullopt;
  // Exactly (0, 0) is what cameras write for an empty GPS block, not a photo taken in
  // the Gulf of Guinea.
  if (*lat == 0.0 && *lon == 0.0) return std::nullopt;
  try {
    if (!std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
    const PlaceIndex* g = geocoder();
    if (!g) return std::nullopt;
    return g->nearest(*lat, *lon);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace nimbrel
