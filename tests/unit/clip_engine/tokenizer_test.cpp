// The tokenizer against the ids the publisher's tokenizer gives, and damaged vocabularies.
#include <gtest/gtest.h>
#include <zlib.h>

#include "clip_engine/tokenizer.h"
#include "clip_fixture.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

using test::TinyClip;

// Zeros fill the places after the listed ids, as tokenize is expected to leave them. The list must
// already hold the start and end tokens, since none are added here.
std::vector<std::int32_t> padded(const Json& ids) {
  std::vector<std::int32_t> v;
  for (const auto& id : ids) v.push_back(id.get<std::int32_t>());
  v.resize(ClipTokenizer::CONTEXT_LENGTH, 0);
  return v;
}

TEST(Tokenizer, PromptsAndAssortedTextsAsThePublisherTokenises) {
  const auto tiny = TinyClip::find();
  if (!tiny) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  const ClipTokenizer tok(tiny->shared / "models" / CLIP_VOCABULARY_FILE);
  EXPECT_EQ(tok.start_token(), 49406);
  EXPECT_EQ(tok.end_token(), 49407);
  const Json& prompts = tiny->expected["prompts"];
  // This has to be an ASSERT: the loop indexes the const array up to CATEGORY_COUNT, and reading
  // past its end would be undefined.
  ASSERT_EQ(prompts.size(), CATEGORY_COUNT);
  for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
    // Comparing the texts first tells a changed prompt apart from a tokenizer that gives other ids
    // for the same prompt.
    EXPECT_EQ(CATEGORY_PROMPTS[i], prompts[i].get<std::string>());
    EXPECT_EQ(tok.tokenize(CATEGORY_PROMPTS[i]), padded(tiny->expected["prompt_tokens"][i]))
        << CATEGORY_PROMPTS[i];
  }
  for (const auto& [text, ids] : tiny->expected["extra_tokens"].items()) {
    EXPECT_EQ(tok.tokenize(text), padded(ids)) << text;
  }
}

TEST(Tokenizer, CleansEntitiesCompositionAndLongTexts) {
  const auto tiny = TinyClip::find();
  if (!tiny) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  const ClipTokenizer tok(tiny->shared / "models" / CLIP_VOCABULARY_FILE);
  // Entities are undone and a decomposed accent composes: the same ids as the plain text.
  EXPECT_EQ(tok.encode("Fish &amp; chips"), tok.encode("fish & chips"));
  // The left text is a plain e followed by the combining accent U+0301, the right one the single
  // character U+00E9.
  EXPECT_EQ(tok.encode("cafe\xcc\x81"), tok.encode("caf\xc3\xa9"));
  EXPECT_EQ(tok.encode("  A\n\nDOG "), tok.encode("a dog"));
  // Too long for the context: cut, still ending with the end token.
  std::string lots;
  // 200 words need at least 200 ids, well over the 77 places, two of which go to the start and end
  // tokens. A short text would end in padding zeros instead.
  for (int i = 0; i < 200; ++i) lots += "dog ";
  const auto ids = tok.tokenize(lots);
  ASSERT_EQ(ids.size(), 77u);
  EXPECT_EQ(ids.front(), 49406);
  EXPECT_EQ(ids.back(), 49407);
  // encode returns the bare ids; the start and end tokens appear only in tokenize's result.
  EXPECT_TRUE(tok.encode("").empty());
}

void write_gzip(const fs::path& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

TEST(Tokenizer, DamagedVocabularyIsAClearError) {
  const auto tiny = TinyClip::find();
  if (!tiny) GTEST_SKIP() << test::NO_CLIP_SHARED_DIR;
  test::TempDir dir;
  const std::string whole = test::read_file(tiny->shared / "models" / CLIP_VOCABULARY_FILE);
  struct Case {
    std::string name, bytes, says;
  };
  std::string few;
  // This is a well-formed gzip file, so it unpacks and is refused for its content. The version
  // line is not counted, which is why three lines are reported as 2 merges.
  write_gzip(dir / "few.gz", "#version: 0.2\ni n\nt h\n");
  few = test::read_file(dir / "few.gz");
  const Case cases[] = {
      {"truncated.gz", whole.substr(0, whole.size() / 2), "damaged"},
      {"few.gz", few, "holds 2 merges"},
      {"plain.gz", "not gzip at all", "damaged"},
      {"empty.gz", "", "damaged"},
  };
  for (const Case& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    try {
      ClipTokenizer t(dir / c.name);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::runtime_error& e) {
      // The message must name the file as well as the reason, so that a user with several model
      // files knows which one to replace.
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ClipTokenizer(dir / "absent.gz"), std::runtime_error);
}

}  // namespace
}  // namespace nimbrel
