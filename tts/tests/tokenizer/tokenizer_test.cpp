/*
 * Pins down how phoneme text becomes ids and how long id sequences are cut into chunks of at most
 * 510. The first test compares tokenize with fixed id lists. The second feeds hand-built sequences
 * to split_into_chunks, so it relies on the vocabulary only for which ids allow a cut.
 */
#include "corvanta/tts/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace corvanta::tts {
namespace {

using Ids = std::vector<std::int64_t>;

TEST(Tokenizer, TokenizesPhonemeText) {
  const Tokenizer t;
  EXPECT_EQ(t.vocab_size(), 114u);
  // ASCII g yields nothing while U+0261 yields 92, so look-alike letters are not interchangeable.
  // The \xff literal is split in two because the b would otherwise be read as part of the hex
  // escape.
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"\u00f0\u0259", {81, 83}},
      {"h\u02c8\u025blo\u028a", {50, 156, 86, 54, 57, 135}},
      {"a1b", {43, 44}},
      {"g", {}},
      {"\u0261", {92}},
      {"\u0251\u0303", {69, 17}},
      {"", {}},
      {"\"(;:,.!?)\u2014\u2026 \u201c\u201d", {11, 12, 1, 2, 3, 4, 5, 6, 13, 9, 10, 16, 14, 15}},
      {"AIOQSTWY BCZ \u1d7b\u2198", {24, 25, 31, 33, 35, 36, 39, 41, 16, 16, 177, 173}},
      {"a\xff"
       "b",
       {43, 44}},  // a stray byte is dropped like any unknown symbol
  };
  for (const auto& c : cases) EXPECT_EQ(t.tokenize(c.text), c.ids) << c.text;
}

// `n` ids of 43 ("a") with a split id at each of `splits`.
Ids sequence(std::size_t n, std::initializer_list<std::size_t> splits, std::int64_t split_id = 3) {
  Ids ids(n, 43);
  for (std::size_t p : splits) ids[p] = split_id;
  return ids;
}

// With more than 510 ids left, the cut falls just after the last split id among the next 510, or
// at 510 if there is none. Splits at 100 and 400 in 1020 ids give 401, then the remaining 619
// become 510 and 109.
TEST(Tokenizer, CutsLongSequencesAfterPunctuation) {
  const Tokenizer t;
  const struct {
    const char* name;
    Ids ids;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"510 plain", sequence(510, {}), {510}},
      {"511 plain", sequence(511, {}), {510, 1}},
      {"comma at 299", sequence(511, {299}), {300, 211}},
      {"split at 509", sequence(1000, {509}, 4), {510, 490}},
      {"split at 0 only", sequence(600, {0}, 6), {1, 510, 89}},
      {"split beyond the window", sequence(600, {520}), {510, 90}},
      {"last split of the window wins", sequence(1020, {100, 400}, 1), {401, 510, 109}},
      {"empty", {}, {0}},
  };
  for (const auto& c : cases) {
    const auto chunks = t.split_into_chunks(c.ids);
    std::vector<std::size_t> sizes;
    Ids joined;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      joined.insert(joined.end(), ch.begin(), ch.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Sizes alone would not reveal lost or reordered ids. Empty input still gives one chunk, an
    // empty one.
    EXPECT_EQ(joined, c.ids) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::tts
