// The CLIP tokenizer on any bytes, as text search hands it a query: a row of exactly the
// context length that starts with the start token, holds one end token followed only by
// padding, and every id inside the vocabulary. The vocabulary is the published file in
// ../shared/models (or NIMBREL_SHARED_DIR/models); without it every input passes untried.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "clip_engine/tokenizer.h"

namespace {

constexpr std::int32_t VOCABULARY_SIZE = 49408;

std::unique_ptr<nimbrel::ClipTokenizer> load() {
  namespace fs = std::filesystem;
  fs::path shared = fs::path(NIMBREL_SOURCE_DIR).parent_path() / "shared";
  if (const char* env = std::getenv("NIMBREL_SHARED_DIR"); env && *env) shared = env;
  const fs::path file = shared / "models" / "bpe_simple_vocab_16e6.txt.gz";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    std::fprintf(stderr, "[fuzz] %s is absent: the tokenizer is not exercised\n", file.c_str());
    return nullptr;
  }
  return std::make_unique<nimbrel::ClipTokenizer>(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<nimbrel::ClipTokenizer> tokenizer = load();
  if (!tokenizer) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto row = tokenizer->tokenize(text);
  if (row.size() != nimbrel::ClipTokenizer::CONTEXT_LENGTH) std::abort();
  if (row.front() != tokenizer->start_token()) std::abort();
  bool ended = false;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] < 0 || row[i] >= VOCABULARY_SIZE) std::abort();
    if (ended && row[i] != 0) std::abort();
    if (row[i] == tokenizer->end_token()) ended = true;
  }
  if (!ended) std::abort();
  return 0;
}
