#pragma once
// The phoneme tokenizer: IPA text (as espeak-ng prints it) to the speech
// model's token ids, and the cut of a long id sequence into the chunks the
// model takes one run at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanta::tts {

// The most ids in one chunk (the model's 512 less the two padding ids).
inline constexpr std::size_t kMaxChunkTokens = 510;

class Tokenizer {
 public:
  // Builds the vocabulary from the embedded table (114 symbols).
  Tokenizer();

  // One id per character of the text found in the vocabulary, in order;
  // characters it does not hold (digits, most capitals, ...) are dropped.
  std::vector<std::int64_t> tokenize(std::string_view phonemes) const;
  // Chunks of 1 to kMaxChunkTokens ids that join back into `ids`; a cut
  // falls right after the last ; : , . ! or ? of its window when there is one.
  std::vector<std::vector<std::int64_t>> split_into_chunks(std::span<const std::int64_t> ids) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  std::unordered_map<char32_t, std::int64_t> vocab_;
  std::vector<std::int64_t> split_ids_;
};

}  // namespace corvanta::tts
