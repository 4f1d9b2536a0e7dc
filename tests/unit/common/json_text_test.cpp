// The text form must equal Python's json.dumps byte for byte; expected texts below
// were produced by json.dumps itself.
#include <gtest/gtest.h>

#include "common/json_text.h"

namespace nimbrel {
namespace {

TEST(JsonText, RealsInShortestReprForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {3.0517578125e-05, "3.0517578125e-05"},
      {1e16, "1e+16"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.0, "1234567890123456.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e22, "1e+22"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456e-10, "1.23456e-08"},
      {-42.5, "-42.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_dumps(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonText, StructureSeparatorsAndEscapes) {
  Json v = Json::object();
  v["a"] = "\xc3\xa9\n\x01\"\\/";
  v["b"] = "\xf0\x9f\x98\x80";  // U+1F600 needs a surrogate pair
  v["c"] = Json::array({1, 2.0, nullptr, true, false});
  v["d"] = Json::object();
  v["e"] = Json::array();
  EXPECT_EQ(
      json_dumps(v),
      R"({"a": "\u00e9\n\u0001\"\\/", "b": "\ud83d\ude00", "c": [1, 2.0, null, true, false], )"
      R"("d": {}, "e": []})");
}

TEST(JsonText, KeysKeepInsertionOrder) {
  Json v = Json::object();
  v["status"] = "scanning";
  v["total"] = 3;
  v["percent"] = 33.3;
  EXPECT_EQ(json_dumps(v), R"({"status": "scanning", "total": 3, "percent": 33.3})");
}

TEST(JsonText, InvalidUtf8BytesAreSurrogateEscaped) {
  // A Latin-1 file name as it comes from the disk: "caf\xe9.jpg".
  EXPECT_EQ(json_dumps(Json(std::string("caf\xe9.jpg"))), R"("caf\udce9.jpg")");
  // A truncated multi-byte sequence and an overlong encoding are not decoded either.
  EXPECT_EQ(json_dumps(Json(std::string("\xe2\x82"))), R"("\udce2\udc82")");
  EXPECT_EQ(json_dumps(Json(std::string("\xc0\xaf"))), R"("\udcc0\udcaf")");
}

TEST(RoundTo, ExactBinaryValueHalfToEven) {
  const struct {
    double x;
    int n;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12}, {2.675, 2, 2.67},  {16.875, 2, 16.88},         {0.05, 1, 0.1},
      {0.15, 1, 0.1},   {0.25, 1, 0.2},    {33.33333, 1, 33.3},        {-2.5, 0, -2.0},
      {1e20, 2, 1e20},  {99.95, 1, 100.0}, {2.0 / 3.0 * 100, 1, 66.7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.x, c.n), c.expected) << c.x << " to " << c.n;
  }
}

TEST(JsonParse, RejectsMalformedText) {
  EXPECT_THROW(json_parse("{\"a\": "), std::invalid_argument);
  EXPECT_EQ(json_parse(R"({"b": 1, "a": 2})").begin().key(), "b");
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(JsonParse, UndecodableFileNameBytesRoundTrip) {
  // A plan sent back by the page carries a Latin-1 file name as the \udcXX escapes
  // json_dumps wrote; it must read back to the very bytes on disk, keys included.
  Json plan = Json::object();
  plan[std::string("/p/caf\xe9 \xff.jpg")] = std::string("/out/caf\xe9 \xff.jpg");
  plan["/p/\xc4\x8d.jpg"] =
      "/out/\xf0\x9f\x98\x80 \\udce9.jpg";  // real text that only looks like an escape
  const std::string text = json_dumps(plan);
  EXPECT_NE(text.find("\\udce9"), std::string::npos);
  const Json back = json_parse(text);
  EXPECT_EQ(back, plan);
  EXPECT_EQ(back.begin().key(), "/p/caf\xe9 \xff.jpg");
  // A proper surrogate pair is still a pair, and other lone surrogates are still refused.
  EXPECT_EQ(json_parse(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  EXPECT_THROW(json_parse(R"("\ud800")"), std::invalid_argument);
  EXPECT_THROW(json_parse(R"("\udc10")"), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

JsonLimitError::Limit refusal_of(std::string_view text, const JsonParseLimits& limits = {}) {
  try {
    json_parse(text, limits);
  } catch (const JsonLimitError& e) {
    return e.limit();
  }
  ADD_FAILURE() << "accepted: " << text.substr(0, 80);
  return JsonLimitError::Limit::depth;
}

TEST(JsonParse, NestingIsBoundedAndAnyDepthIsRefusedCleanly) {
  EXPECT_EQ(json_dumps(json_parse(nested_arrays(MAX_JSON_DEPTH))), nested_arrays(MAX_JSON_DEPTH));
  std::string objects;
  for (std::size_t i = 0; i < MAX_JSON_DEPTH; ++i) objects += "{\"k\": ";
  objects += "1" + std::string(MAX_JSON_DEPTH, '}');
  EXPECT_NO_THROW(json_parse(objects));

  for (const std::string& text :
       {nested_arrays(MAX_JSON_DEPTH + 1), nested_arrays(100000), "{\"k\": " + objects + "}",
        // A lone surrogate escape takes the byte-restoring path; it must be as safe.
        "{\"a\": \"\\udc80\", \"b\": " + nested_arrays(100000) + "}"}) {
    EXPECT_EQ(refusal_of(text), JsonLimitError::Limit::depth) << text.substr(0, 40);
  }
  EXPECT_EQ(refusal_of(nested_arrays(11), JsonParseLimits{10, 0}), JsonLimitError::Limit::depth);
}

TEST(JsonParse, BytesAreRestoredAtEveryDepth) {
  const Json back = json_parse(R"([{"k\udce9": ["v\udcff", {"\udc80": "x"}]}])");
  EXPECT_EQ(back[0].begin().key(), "k\xe9");
  EXPECT_EQ(back[0]["k\xe9"][0], "v\xff");
  EXPECT_EQ(back[0]["k\xe9"][1].begin().key(), "\x80");
}

TEST(JsonParse, MemoryIsBoundedByTheLimit) {
  // A plan-like object takes a few times its text; tiny values take far more.
  std::string plan = "{";
  for (int i = 0; i < 5000; ++i) {
    plan += (i ? ", \"/photos/2019/IMG_" : "\"/photos/2019/IMG_") + std::to_string(i) +
            ".jpg\": \"/out/2019/Ljeto/IMG_" + std::to_string(i) + ".jpg\"";
  }
  plan += "}";
  EXPECT_EQ(json_parse(plan, JsonParseLimits{MAX_JSON_DEPTH, 8 * plan.size()}).size(), 5000u);

  std::string lists = "[[]";
  for (int i = 0; i < 100000; ++i) lists += ",[]";
  lists += "]";
  EXPECT_EQ(json_parse(lists).size(), 100001u);
  EXPECT_EQ(refusal_of(lists, JsonParseLimits{MAX_JSON_DEPTH, 8 * lists.size()}),
            JsonLimitError::Limit::memory);
}

TEST(JsonText, WritesAnyDepthWithoutRecursion) {
  constexpr std::size_t depth = 200000;
  Json v = Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_EQ(json_dumps(v), nested_arrays(depth));

  Json o = Json::object();
  o["leaf"] = "\xc4\x8d";
  for (int i = 0; i < 3; ++i) {
    Json outer = Json::object();
    outer["k" + std::to_string(i)] = std::move(o);
    outer["n"] = Json::array({1, 2.5});
    o = std::move(outer);
  }
  EXPECT_EQ(json_dumps(o),
            R"({"k2": {"k1": {"k0": {"leaf": "\u010d"}, "n": [1, 2.5]}, "n": [1, 2.5]}, )"
            R"("n": [1, 2.5]})");
}

}  // namespace
}  // namespace nimbrel
