// Plan generation writes people keys and plan execution reads their source paths back
// through one helper; the page is told each people entry's source with the plan.
#include "plan/people_key.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbrel {
namespace {

// In the rows with a path, the source is what follows the first "__" after the prefix, so later
// underscores in the path do no harm. Underscores in a name that could form an earlier separator
// stand as %5F. A key without a separator gives back all that follows the prefix.
TEST(PeopleKey, SourceIsReadAsWritten) {
  const struct {
    const char* what;
    const char* key;
    const char* source;
  } cases[] = {
      {"a plain name", "__people__Ana__/p/a.jpg", "/p/a.jpg"},
      {"a path holding \"__\"", "__people__Ana__/p/x__y.jpg", "/p/x__y.jpg"},
      {"a path holding \"__/\"", "__people__Ana__/p/x__/y.jpg", "/p/x__/y.jpg"},
      {"a name holding \"__/\", escaped", "__people__AC%5F%5F/DC__/p/a.jpg", "/p/a.jpg"},
      {"a name ending in \"_\", escaped", "__people__Ana%5F__/p/a.jpg", "/p/a.jpg"},
      {"no path at all", "__people__Ana", "Ana"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_people_key(c.key)) << c.what;
    EXPECT_EQ(people_key_source(c.key), c.source) << c.what;
  }
  // The prefix counts only at the start, because a photo's own path may contain the same text.
  EXPECT_FALSE(is_people_key("/p/__people__/a.jpg"));
}

TEST(PeopleKey, WrittenKeysGiveBackTheirPathWhateverTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ana", "/p/a.jpg"},      {"Jo__Ann", "/p/a__b.jpg"}, {"__", "/__/x.jpg"},
      {"Ana_", "/a.jpg"},       {"AC__/DC", "/DC__/a.jpg"}, {"100%5F", "/p/a__/b.jpg"},
      {"Ana Marić", "/p/č.jpg"}};
  std::set<std::string> keys;
  for (const auto& [name, path] : cases) {
    const std::string key = people_key(name, path);
    EXPECT_EQ(people_key_source(key), path) << key;
    // One path for all names, so that only the name can make two keys differ.
    keys.insert(people_key(name, "/same.jpg"));
  }
  // Different names never share a key, and plain names are written as they are.
  EXPECT_EQ(keys.size(), std::size(cases));
  EXPECT_EQ(people_key("Ana Marić", "/p/a.jpg"), "__people__Ana Marić__/p/a.jpg");
}

// The main path comes first in the key and may itself hold "__/", as /p/x__/y.jpg does, yet both
// halves must come back whole. A path that already contains %5F must keep it and not have it
// turned into an underscore.
TEST(CompanionKey, GivesBackItsMainAndItsSourceWhateverThePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/IMG_1.HEIC", "/p/IMG_1.MOV"},      {"/p/a__b.jpg", "/p/a__b.jpg.json"},
      {"/p/x__/y.jpg", "/p/x__/y.xmp"},       {"/p/100%5F.jpg", "/p/100%5F.jpg.json"},
      {"/__with__/a.jpg", "/__with__/a.xmp"},
  };
  for (const auto& [main, path] : cases) {
    const std::string key = companion_key(main, path);
    EXPECT_TRUE(is_companion_key(key)) << key;
    EXPECT_FALSE(is_people_key(key)) << key;
    EXPECT_EQ(companion_key_main(key), main) << key;
    EXPECT_EQ(plan_entry_source(key), path) << key;
  }
  EXPECT_EQ(companion_key("/p/IMG1.HEIC", "/p/IMG1.MOV"), "__with__/p/IMG1.HEIC__/p/IMG1.MOV");
  EXPECT_FALSE(is_companion_key("/p/__with__/a.jpg"));
  // With no second path after the prefix there is no main file to name, and the result is empty.
  EXPECT_EQ(companion_key_main("__with__/p/a.jpg"), "");
}

}  // namespace
}  // namespace nimbrel
