// Plan generation writes people keys and plan execution reads their source paths back
// through one helper; the page reads them the same way (tests/browser/people_key.test.mjs
// holds the same table).
#include "organizer/people_key.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(PeopleKey, SourceIsReadAsWritten) {
  const struct {
    const char* what;
    const char* key;
    const char* source;
  } cases[] = {
      {"a plain name", "__people__Ana__/p/a.jpg", "/p/a.jpg"},
      {"a path holding \"__\"", "__people__Ana__/p/x__y.jpg", "/p/x__y.jpg"},
      {"a name holding \"__\"", "__people__Jo__Ann__/p/a.jpg", "/p/a.jpg"},
      {"a name holding \"__\" twice, and a path holding it", "__people__a__b__c__/p/x__/y.jpg",
       "/p/x__/y.jpg"},
      {"a name ending in \"_\"", "__people__Ana___/p/a.jpg", "/p/a.jpg"},
      {"no path at all", "__people__Ana", "Ana"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_people_key(c.key)) << c.what;
    EXPECT_EQ(people_key_source(c.key), c.source) << c.what;
  }
  EXPECT_FALSE(is_people_key("/p/__people__/a.jpg"));
}

TEST(PeopleKey, WrittenKeysGiveBackTheirPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ana", "/p/a.jpg"}, {"Jo__Ann", "/p/a__b.jpg"}, {"__", "/__/x.jpg"}, {"Ana_", "/a.jpg"}};
  for (const auto& [name, path] : cases) {
    const std::string key = people_key(name, path);
    EXPECT_EQ(key, std::string("__people__") + name + "__" + path);
    EXPECT_EQ(people_key_source(key), path) << key;
  }
}

}  // namespace
}  // namespace nimbrel
