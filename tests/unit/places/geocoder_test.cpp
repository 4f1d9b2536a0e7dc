/*
 * Finds the nearest place name for a position, first through get_city_name on the installed data,
 * then through a PlaceIndex loaded from three small JSON files. The installed-data cases depend on
 * the machine and skip without that data; the fixture writes its own files before each test, so
 * its answers are fixed. A position that lacks a coordinate, or is exactly zero in both, yields no
 * name.
 */
#include "places/geocoder.h"

#include "../scratch_catalogue.h"

namespace nimbrel {
namespace {

using testing::ScratchDir;
using testing::write_file;

TEST(Geocoder, KnownCitiesFromTheInstalledPlaceData) {
  if (!RG_AVAILABLE)
    GTEST_SKIP() << "no place data at " << geocoder_data_dir() << " (run scripts/setup)";
  const struct {
    double lat, lon;
    const char* city;
  } cases[] = {
      {45.8150, 15.9819, "Zagreb"},   {43.5081, 16.4402, "Split"},  {42.6507, 18.0944, "Dubrovnik"},
      {-33.8688, 151.2093, "Sydney"}, {-18.1416, 178.4419, "Suva"},  // beside the date line
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_city_name(c.lat, c.lon), std::optional<std::string>(c.city)) << c.city;
  // One coordinate zero is a real position: the equator and Greenwich have places.
  EXPECT_TRUE(get_city_name(0.0, 9.45).has_value());
  EXPECT_TRUE(get_city_name(51.48, 0.0).has_value());
}

TEST(Geocoder, ExactlyZeroZeroIsAnEmptyGpsBlockNotAPlace) {
  EXPECT_EQ(get_city_name(0.0, 0.0), std::nullopt);
  // Negative zero equals zero in a floating-point comparison, so the sign must not turn an empty
  // position into a real one.
  EXPECT_EQ(get_city_name(-0.0, 0.0), std::nullopt);
}

TEST(Geocoder, MissingCoordinateGivesNull) {
  EXPECT_EQ(get_city_name(45.8, std::nullopt), std::nullopt);
  EXPECT_EQ(get_city_name(std::nullopt, 15.9), std::nullopt);
}

class PlaceFixture : public ::testing::Test {
 protected:
  ScratchDir dir;
  void SetUp() override {
    // Three places: one named, one known only by its county, one only by its region.
    write_file(
        dir / "cities.json",
        R"([{"name":"Alpha","lat":"10.0","lng":"179.9","country":"XX","admin1":"01","admin2":""},)"
        R"({"name":"","lat":"-10.0","lng":"20.0","country":"XX","admin1":"01","admin2":"77"},)"
        R"({"name":"","lat":"50.0","lng":"-60.0","country":"YY","admin1":"02","admin2":"99"}])");
    write_file(dir / "admin1.json",
               R"([{"code":"XX.01","name":"Region One"},{"code":"YY.02","name":"Region Two"}])");
    write_file(dir / "admin2.json", R"([{"code":"XX.01.77","name":"County Seven"}])");
  }
};

// A place without a name is looked up by its joined codes: XX.01.77 is in admin2.json and gives
// the county. YY.02.99 is not, so the lookup drops to YY.02 in admin1.json and gives the region.
TEST_F(PlaceFixture, NameThenCountyThenRegion) {
  const PlaceIndex index(dir.path());
  // Nearness is measured on the globe: -179.9 is next to 179.9.
  EXPECT_EQ(index.nearest(10.0, -179.9), std::optional<std::string>("Alpha"));
  EXPECT_EQ(index.nearest(-11.0, 21.0), std::optional<std::string>("County Seven"));
  EXPECT_EQ(index.nearest(51.0, -61.0), std::optional<std::string>("Region Two"));
}

// The constructor throws, so bad data leaves no half-filled index: first a latitude that is no
// number, then an array cut off inside its object.
TEST_F(PlaceFixture, MalformedDataIsRefusedAtLoad) {
  write_file(dir / "cities.json", R"([{"name":"Alpha","lat":"north","lng":"1.0"}])");
  EXPECT_THROW(PlaceIndex{dir.path()}, std::runtime_error);
  write_file(dir / "cities.json", R"([{"name":"Alpha")");
  EXPECT_THROW(PlaceIndex{dir.path()}, std::runtime_error);
  std::filesystem::remove(dir / "admin2.json");
  EXPECT_THROW(PlaceIndex{dir.path()}, std::runtime_error);
}

}  // namespace
}  // namespace nimbrel
