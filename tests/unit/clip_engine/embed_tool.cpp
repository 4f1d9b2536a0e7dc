// Prints what the scene classifier makes of some images and texts, as one JSON object, for
// the tests that hold it against transformers' own CLIPModel:
//
//   clip_embed_tool MODELS_DIR IMAGE... [--text TEXT]...
//
// {"images": [{"path", "embedding", "labels"}], "texts": [{"text", "tokens", "embedding"}]}
// with the embeddings as the catalogue stores them and the token ids the text tower read.
#include <iostream>
#include <string>
#include <vector>

#include "clip_engine/clip_engine.h"
#include "clip_engine/tokenizer.h"
#include "common/json_text.h"

int main(int argc, char** argv) {
  using nimbrel::Json;
  if (argc < 2) {
    std::cerr << "usage: clip_embed_tool MODELS_DIR IMAGE... [--text TEXT]...\n";
    return 2;
  }
  const std::filesystem::path models = argv[1];
  std::vector<std::string> images, texts;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--text" && i + 1 < argc) {
      texts.emplace_back(argv[++i]);
    } else {
      images.push_back(arg);
    }
  }
  try {
    nimbrel::CLIPEngine engine(models);
    engine.load();
    const nimbrel::ClipTokenizer tokenizer(models / nimbrel::CLIP_VOCABULARY_FILE);
    Json out = {{"images", Json::array()}, {"texts", Json::array()}};
    const auto results = engine.process_batch(images);
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (!results[i]) throw std::runtime_error(images[i] + ": " + results[i].error);
      out["images"].push_back({{"path", images[i]},
                               {"embedding", nimbrel::json_parse(results[i]->clip_embedding)},
                               {"labels", nimbrel::json_parse(results[i]->clip_labels)}});
    }
    for (const std::string& text : texts) {
      const auto tokens = tokenizer.tokenize(text);
      const auto embedding = engine.encode_text(text);
      out["texts"].push_back({{"text", text}, {"tokens", tokens}, {"embedding", embedding}});
    }
    std::cout << "@@JSON@@" << out.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "clip_embed_tool: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
