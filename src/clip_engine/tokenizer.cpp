/*
 * Turns text into the network's token ids by byte-pair encoding. The constructor unpacks the merge
 * list and numbers the vocabulary in a fixed order, since an id is nothing but a position in that
 * order. A text then passes through clean(), split_words() and, piece by piece, Impl::bpe();
 * encode() joins the results and tokenize() frames them to a fixed length. After construction the
 * methods here change only the cache of finished pieces, which has its own mutex, while the
 * vocabulary and ranks are read without a lock.
 */
#include "clip_engine/tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace nimbrel {
namespace {

// How many lines of the merge list the vocabulary uses: 49,152 - 256 - 2 merges.
constexpr std::size_t MERGES_USED = 49152 - 256 - 2;

std::string utf8_of(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

// The publisher's reversible byte-to-character table: printable Latin-1 bytes stand for
// themselves, every other byte for a character from U+0100 on. Index = byte value;
// `order` lists the bytes in the order their symbols take ids.
struct ByteSymbols {
  std::string symbol[256];
  std::vector<int> order;
  ByteSymbols() {
    std::vector<bool> printable(256, false);
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    // Two passes, because position in `order` becomes the id: the 188 printable bytes take 0 to
    // 187 and the remaining 68 follow.
    for (int b = 0; b < 256; ++b) {
      if (printable[b]) {
        order.push_back(b);
        symbol[b] = utf8_of(static_cast<char32_t>(b));
      }
    }
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      if (!printable[b]) {
        order.push_back(b);
        // Counts only the unprintable bytes: byte 0 becomes U+0100, and the space, with 32 of them
        // before it, U+0120.
        symbol[b] = utf8_of(static_cast<char32_t>(256 + n++));
      }
    }
  }
};

std::string read_gzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path.string());
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      // Copied into a string because zlib's message dies with the handle closed next.
      const std::string why = gzerror(f, &code);
      gzclose(f);
      throw std::runtime_error(path.string() + " is damaged (" + why + ")");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // gzclose_r reports a truncated stream or a bad checksum that the reads let pass.
  if (gzclose(f) != Z_OK) throw std::runtime_error(path.string() + " is damaged (truncated)");
  return text;
}

// The range adds four separator control characters that Unicode's White_Space property leaves out.
bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }
bool is_letter(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_number(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

// HTML character references: the numeric forms and the few named ones that occur in
// ordinary text.
icu::UnicodeString html_unescape(const icu::UnicodeString& in) {
  static const std::pair<const char16_t*, UChar32> NAMED[] = {
      {u"amp", '&'}, {u"lt", '<'}, {u"gt", '>'}, {u"quot", '"'}, {u"apos", '\''}, {u"nbsp", 0xA0}};
  icu::UnicodeString out;
  const int32_t n = in.length();
  for (int32_t i = 0; i < n;) {
    const UChar c = in.charAt(i);
    if (c == '&') {
      const int32_t semi = in.indexOf(u';', i + 1);
      // Rejects a missing semicolon (-1) and the empty "&;", and limits the name to 11 characters
      // so that a distant semicolon is not taken for the end of a reference.
      if (semi > i + 1 && semi - i <= 12) {
        icu::UnicodeString name(in, i + 1, semi - i - 1);
        UChar32 value = -1;
        if (name.charAt(0) == '#') {
          const bool hex = name.length() > 1 && (name.charAt(1) == 'x' || name.charAt(1) == 'X');
          std::string digits;
          icu::UnicodeString(name, hex ? 2 : 1).toUTF8String(digits);
          // Seven digits at most keep std::stol within range in either base (FFFFFFF needs 28
          // bits), so it cannot throw here.
          const bool ok = !digits.empty() &&
                          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                              std::string::npos &&
                          digits.size() <= 7;
          if (ok) {
            const long v = std::stol(digits, nullptr, hex ? 16 : 10);
            // Zero, surrogates and values past U+10FFFF become the replacement character: "&#65;"
            // gives "A", "&#0;" gives U+FFFD.
            value = (v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
                        ? static_cast<UChar32>(v)
                        : 0xFFFD;
          }
        } else {
          for (const auto& [entity, ch] : NAMED) {
            if (name == icu::UnicodeString(entity)) value = ch;
          }
        }
        // Still -1 for an unknown name or bad digits; the ampersand is then copied like other text
        // and scanning resumes just after it.
        if (value >= 0) {
          out.append(value);
          i = semi + 1;
          continue;
        }
      }
    }
    // Copies one UTF-16 unit at a time; the two halves of a surrogate pair follow each other and
    // stay a pair.
    out.append(c);
    ++i;
  }
  return out;
}

// Cleaned, lower-cased text as code points: composed (NFC), entities undone twice, white
// space runs made one space, both ends trimmed.
std::u32string clean(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // When ICU cannot supply or apply the normalizer, the text goes on uncomposed rather than
  // failing.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = composed;
  }
  // Twice, so "&amp;lt;" becomes "&lt;" and then "<". This comes before lower-casing, so a letter
  // written as a reference is lowered too.
  u = html_unescape(html_unescape(u));
  // The root locale keeps the ids independent of the machine's language settings; Turkish rules,
  // for one, lower "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::u32string out;
  bool pending_space = false;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    if (is_space(c)) {
      // A space is written only when a later character arrives, and never at the start: "  a  b "
      // comes out as "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_of(const std::u32string& s, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += utf8_of(s[i]);
  return out;
}

// The pieces the publisher's pattern finds, in order: the two special tokens, the
// English contractions, letter runs, single digits, and runs of anything else but
// white space.
std::vector<std::string> split_words(const std::u32string& s) {
  static const std::u32string SPECIAL[] = {U"<|startoftext|>", U"<|endoftext|>"};
  static const std::u32string CONTRACTIONS[] = {U"'s", U"'t", U"'re", U"'ve", U"'m", U"'ll", U"'d"};
  std::vector<std::string> words;
  std::size_t i = 0;
  // Compares at the current position i, so matches are tried in place and not searched for further
  // on.
  auto starts_with = [&](const std::u32string& p) { return s.compare(i, p.size(), p) == 0; };
  while (i < s.size()) {
    const auto c = static_cast<UChar32>(s[i]);
    std::size_t end = i;
    // In this and the tests below, end == i means nothing has matched yet, so earlier kinds win:
    // "it's 42!!" splits into "it", "'s", "4", "2", "!!".
    for (const auto& p : SPECIAL) {
      if (end == i && starts_with(p)) end = i + p.size();
    }
    for (const auto& p : CONTRACTIONS) {
      if (end == i && starts_with(p)) end = i + p.size();
    }
    if (end == i && is_letter(c)) {
      while (end < s.size() && is_letter(static_cast<UChar32>(s[end]))) ++end;
    } else if (end == i && is_number(c)) {
      end = i + 1;
    } else if (end == i && !is_space(c)) {
      // Only white space, a letter or a number ends this run; a contraction inside it does not, so
      // "!'s" gives "!'" and "s".
      while (end < s.size()) {
        const auto d = static_cast<UChar32>(s[end]);
        if (is_space(d) || is_letter(d) || is_number(d)) break;
        ++end;
      }
    }
    if (end == i) {
      ++i;  // white space between pieces
      continue;
    }
    words.push_back(utf8_of(s, i, end));
    i = end;
  }
  return words;
}

}  // namespace

struct ClipTokenizer::Impl {
  ByteSymbols bytes;
  std::unordered_map<std::string, std::int32_t> encoder;
  std::unordered_map<std::string, std::size_t> ranks;  // "first second" -> merge rank
  mutable std::mutex cache_mutex;
  mutable std::unordered_map<std::string, std::vector<std::int32_t>> cache;
  std::int32_t sot = 0, eot = 0;

  std::vector<std::int32_t> bpe(const std::string& word) const;
};

ClipTokenizer::ClipTokenizer(const std::filesystem::path& vocabulary_gz)
    : impl_(std::make_unique<Impl>()) {
  const std::string text = read_gzip(vocabulary_gz);
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(MERGES_USED);
  std::size_t pos = text.find('\n');  // the first line is a version header
  while (pos != std::string::npos && merges.size() < MERGES_USED) {
    const std::size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string line =
        text.substr(start, (pos == std::string::npos ? text.size() : pos) - start);
    const std::size_t space = line.find(' ');
    // A line without two non-empty halves ends the reading early, and the count check below then
    // rejects the file.
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) break;
    merges.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  if (merges.size() < MERGES_USED) {
    throw std::runtime_error(vocabulary_gz.string() + " is damaged: it holds " +
                             std::to_string(merges.size()) + " merges where " +
                             std::to_string(MERGES_USED) + " are needed");
  }
  auto& enc = impl_->encoder;
  std::int32_t id = 0;
  for (const int b : impl_->bytes.order) enc.emplace(impl_->bytes.symbol[b], id++);
  // "</w>" marks the end of a word, giving each byte a second id 256 above its first: "a" is 64,
  // "a</w>" is 320.
  for (const int b : impl_->bytes.order) enc.emplace(impl_->bytes.symbol[b] + "</w>", id++);
  for (std::size_t r = 0; r < merges.size(); ++r) {
    // The id advances even if the joined string is already present, so later ids keep their
    // places.
    enc.emplace(merges[r].first + merges[r].second, id++);
    impl_->ranks.emplace(merges[r].first + " " + merges[r].second, r);
  }
  // After 512 byte symbols and 48,894 merges, these two are 49406 and 49407.
  impl_->sot = id++;
  impl_->eot = id++;
  // Seeding the cache makes bpe() return one id for a special token instead of splitting it into
  // bytes; entries are never evicted, so these stay.
  impl_->cache["<|startoftext|>"] = {impl_->sot};
  impl_->cache["<|endoftext|>"] = {impl_->eot};
}

ClipTokenizer::~ClipTokenizer() = default;

std::int32_t ClipTokenizer::start_token() const { return impl_->sot; }
std::int32_t ClipTokenizer::end_token() const { return impl_->eot; }

// Looks the piece up, otherwise merges its byte symbols until no adjacent pair has a rank. The
// lock is not held while merging, so two threads may work out the same piece; they get the same
// ids and the first insertion stands.
std::vector<std::int32_t> ClipTokenizer::Impl::bpe(const std::string& word) const {
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(word); it != cache.end()) return it->second;
  }
  std::vector<std::string> parts;
  for (const char ch : word) parts.push_back(bytes.symbol[static_cast<unsigned char>(ch)]);
  // Needs a non-empty word, which split_words() guarantees. If "a b" ranks first, "abab" starts as
  // a, b, a, b</w> and becomes ab, a, b</w>: the last b is a different symbol.
  parts.back() += "</w>";
  while (parts.size() > 1) {
    // The adjacent pair merged earliest in the list goes first, everywhere it occurs.
    std::size_t best_rank = SIZE_MAX;
    std::string first, second;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto it = ranks.find(parts[i] + " " + parts[i + 1]);
      if (it != ranks.end() && it->second < best_rank) {
        best_rank = it->second;
        first = parts[i];
        second = parts[i + 1];
      }
    }
    if (best_rank == SIZE_MAX) break;
    std::vector<std::string> merged;
    merged.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size();) {
      // Left to right without overlap: merging (a, a) in a, a, a, a</w> gives aa, a, a</w>. Each
      // pass shortens the list, so the loop ends.
      if (i + 1 < parts.size() && parts[i] == first && parts[i + 1] == second) {
        merged.push_back(first + second);
        i += 2;
      } else {
        merged.push_back(parts[i]);
        ++i;
      }
    }
    parts = std::move(merged);
  }
  std::vector<std::int32_t> ids;
  ids.reserve(parts.size());
  // at() finds every part, as the constructor registered each byte symbol, with and without
  // "</w>", and the joined form of each ranked pair.
  for (const auto& p : parts) ids.push_back(encoder.at(p));
  std::lock_guard lock(cache_mutex);
  // The cache only spares repeated work; a bounded size keeps odd inputs from growing it.
  if (cache.size() < 100000) cache.emplace(word, ids);
  return ids;
}

// Adds no start or end token and sets no length limit; text that cleans to nothing gives an empty
// list.
std::vector<std::int32_t> ClipTokenizer::encode(const std::string& text) const {
  std::vector<std::int32_t> ids;
  for (const std::string& word : split_words(clean(text))) {
    const auto piece = impl_->bpe(word);
    ids.insert(ids.end(), piece.begin(), piece.end());
  }
  return ids;
}

std::vector<std::int32_t> ClipTokenizer::tokenize(const std::string& text) const {
  std::vector<std::int32_t> tokens;
  tokens.reserve(CONTEXT_LENGTH);
  tokens.push_back(impl_->sot);
  const auto ids = encode(text);
  tokens.insert(tokens.end(), ids.begin(), ids.end());
  tokens.push_back(impl_->eot);
  if (tokens.size() > CONTEXT_LENGTH) {
    // Too long a text loses its tail, and the last kept place is overwritten so that the sequence
    // still finishes with the end token.
    tokens.resize(CONTEXT_LENGTH);
    tokens.back() = impl_->eot;
  }
  // The padding value 0 is also the id of "!", so only its place after the end token tells it
  // apart.
  tokens.resize(CONTEXT_LENGTH, 0);
  return tokens;
}

}  // namespace nimbrel
