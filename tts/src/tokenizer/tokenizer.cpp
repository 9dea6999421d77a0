/*
 * Turns phoneme text into the model's input numbers and cuts long number lists into chunks of
 * bounded length. The constructor parses the embedded JSON table once into a lookup map and picks
 * out the numbers of the punctuation marks; afterwards the two const methods only read these
 * tables. tokenize decodes UTF-8 one scalar at a time and drops what the map does not hold.
 * split_into_chunks then works on numbers alone and prefers to cut just after a mark.
 */
#include "corvanta/tts/tokenizer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"

namespace corvanta::tts {
namespace {

// Symbol to the model's input symbol number; symbols outside ASCII written
// as \u escapes so that the source stays plain ASCII.
constexpr const char* kVocabJson =
    "{\";\":1,\":\":2,\",\":3,\".\":4,\"!\":5,\"?\":6,\"\\u2014\":9,\"\\u2026\":10,\"\\\"\":11,\"(\":12,"
    "\")\":13,\"\\u201c\":14,\"\\u201d\":15,\" \":16,\"\\u0303\":17,\"\\u02a3\":18,\"\\u02a5\":19,"
    "\"\\u02a6\":20,\"\\u02a8\":21,\"\\u1d5d\":22,\"\\uab67\":23,\"A\":24,\"I\":25,\"O\":31,\"Q\":33,"
    "\"S\":35,\"T\":36,\"W\":39,\"Y\":41,\"\\u1d4a\":42,\"a\":43,\"b\":44,\"c\":45,\"d\":46,\"e\":47,"
    "\"f\":48,\"h\":50,\"i\":51,\"j\":52,\"k\":53,\"l\":54,\"m\":55,\"n\":56,\"o\":57,\"p\":58,\"q\":59,"
    "\"r\":60,\"s\":61,\"t\":62,\"u\":63,\"v\":64,\"w\":65,\"x\":66,\"y\":67,\"z\":68,\"\\u0251\":69,"
    "\"\\u0250\":70,\"\\u0252\":71,\"\\u00e6\":72,\"\\u03b2\":75,\"\\u0254\":76,\"\\u0255\":77,"
    "\"\\u00e7\":78,\"\\u0256\":80,\"\\u00f0\":81,\"\\u02a4\":82,\"\\u0259\":83,\"\\u025a\":85,"
    "\"\\u025b\":86,\"\\u025c\":87,\"\\u025f\":90,\"\\u0261\":92,\"\\u0265\":99,\"\\u0268\":101,"
    "\"\\u026a\":102,\"\\u029d\":103,\"\\u026f\":110,\"\\u0270\":111,\"\\u014b\":112,\"\\u0273\":113,"
    "\"\\u0272\":114,\"\\u0274\":115,\"\\u00f8\":116,\"\\u0278\":118,\"\\u03b8\":119,\"\\u0153\":120,"
    "\"\\u0279\":123,\"\\u027e\":125,\"\\u027b\":126,\"\\u0281\":128,\"\\u027d\":129,\"\\u0282\":130,"
    "\"\\u0283\":131,\"\\u0288\":132,\"\\u02a7\":133,\"\\u028a\":135,\"\\u028b\":136,\"\\u028c\":138,"
    "\"\\u0263\":139,\"\\u0264\":140,\"\\u03c7\":142,\"\\u028e\":143,\"\\u0292\":147,\"\\u0294\":148,"
    "\"\\u02c8\":156,\"\\u02cc\":157,\"\\u02d0\":158,\"\\u02b0\":162,\"\\u02b2\":164,\"\\u2193\":169,"
    "\"\\u2192\":171,\"\\u2197\":172,\"\\u2198\":173,\"\\u1d7b\":177}";

// Marks after which a chunk may end; the table gives them the numbers 1 to 6.
constexpr char32_t kSplitSymbols[] = {U';', U':', U',', U'.', U'!', U'?'};

// Decodes the scalar value that starts at byte i and moves i past it; a byte that starts no
// valid sequence comes back as U+FFFD (not in the vocabulary), one byte on.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Length 0 covers stray continuation bytes and leads from 0xF8 up. The size check keeps the loop
  // below from reading past the end when the last sequence is cut short.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 61 gives U+FFFD and then 'a'.
      ++i;
      return 0xFFFD;
    }
    // CB 88, for instance, starts as 0x0B and becomes 0x2C0 | 0x08 = U+02C8.
    c = (c << 6) | (cont & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

Tokenizer::Tokenizer() {
  auto parsed = json::parse(kVocabJson);
  if (!parsed.ok() || !parsed->is_object()) throw std::logic_error("embedded vocab JSON is invalid");
  for (const json::Member& m : parsed->as_object()) {
    std::size_t i = 0;
    // next_scalar reads its first byte unchecked, so an empty name must not reach it.
    if (m.name.empty()) continue;
    const char32_t c = next_scalar(m.name, i);
    // keys of more than one character name no symbol
    if (i != m.name.size()) continue;
    if (m.value.is_u64()) {
      vocab_[c] = static_cast<std::int64_t>(m.value.as_u64());
    } else if (m.value.is_i64()) {
      vocab_[c] = m.value.as_i64();
    } else {
      throw std::logic_error("embedded vocab JSON is invalid");
    }
  }
  // Has to follow the loop above, because the marks are looked up in the filled map.
  for (char32_t s : kSplitSymbols) {
    if (auto it = vocab_.find(s); it != vocab_.end()) split_ids_.push_back(it->second);
  }
}

// Symbols outside the table vanish without an error, so the result may be empty: "123g" gives no
// ids, as neither digits nor the ASCII g have an entry.
std::vector<std::int64_t> Tokenizer::tokenize(std::string_view phonemes) const {
  std::vector<std::int64_t> ids;
  // A scalar takes at least one byte, so the byte count is an upper bound.
  ids.reserve(phonemes.size());
  for (std::size_t i = 0; i < phonemes.size();) {
    if (auto it = vocab_.find(next_scalar(phonemes, i)); it != vocab_.end()) ids.push_back(it->second);
  }
  return ids;
}

std::vector<std::vector<std::int64_t>> Tokenizer::split_into_chunks(std::span<const std::int64_t> ids) const {
  std::vector<std::vector<std::int64_t>> chunks;
  // An empty list also takes this path and yields one empty chunk rather than no chunk.
  if (ids.size() <= kMaxChunkTokens) {
    chunks.emplace_back(ids.begin(), ids.end());
    return chunks;
  }
  auto is_split = [this](std::int64_t id) {
    return std::find(split_ids_.begin(), split_ids_.end(), id) != split_ids_.end();
  };
  std::size_t start = 0;
  while (start < ids.size()) {
    if (ids.size() - start <= kMaxChunkTokens) {
      chunks.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.end());
      break;
    }
    std::size_t end = start + kMaxChunkTokens;  // one past the window
    // Searches backwards for the last mark in the window; with none there, end stays put and the
    // cut falls at the full window length.
    for (std::size_t p = end; p-- > start;) {
      if (is_split(ids[p])) {
        // The mark stays with the chunk it closes: a comma at index 299 gives a chunk of 300 ids.
        // As p is never below start, each round takes at least one id and the loop ends.
        end = p + 1;
        break;
      }
    }
    chunks.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start),
                        ids.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return chunks;
}

}  // namespace corvanta::tts
