// CLIP's byte-level BPE tokenizer, reading the publisher's merge list
// (bpe_simple_vocab_16e6.txt.gz).
//
// Text is cleaned (HTML entities undone, Unicode composed, runs of white space made one
// space, ends trimmed), lower-cased, split into words, numbers and punctuation runs,
// and each piece's UTF-8 bytes are merged pair by pair in the order of the merge list.
// The ids are those of the publisher's vocabulary of 49,408 entries: 256 byte symbols,
// the same with an end-of-word mark, 48,894 merges, then <|startoftext|> (49406) and
// <|endoftext|> (49407).
//
// Construction reads the file; afterwards the tokenizer is immutable except for a
// word cache guarded by a mutex, so any thread may call it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel {

class ClipTokenizer {
 public:
  static constexpr int CONTEXT_LENGTH = 77;

  // Reads the gzip merge list. Throws std::runtime_error naming the file when it is
  // missing, is not gzip, or holds fewer merges than the vocabulary needs.
  explicit ClipTokenizer(const std::filesystem::path& vocabulary_gz);
  ~ClipTokenizer();
  ClipTokenizer(const ClipTokenizer&) = delete;
  ClipTokenizer& operator=(const ClipTokenizer&) = delete;

  std::int32_t start_token() const;
  std::int32_t end_token() const;

  // The token ids of `text`, without start and end tokens.
  std::vector<std::int32_t> encode(const std::string& text) const;

  // Start token, the ids of `text`, end token, padded with zeros to CONTEXT_LENGTH.
  // A text too long for the context is cut and still ends with the end token.
  std::vector<std::int32_t> tokenize(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel
