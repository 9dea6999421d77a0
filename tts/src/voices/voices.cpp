/*
 * Reads a zip archive of .npy arrays into a map of named voices and hands out one row of a voice
 * as the style vector for a given token count. VoiceStore::load calls read_npz, which unpacks each
 * member into memory and passes the bytes to parse_npy; the first member that fails ends the whole
 * load with an error naming it. parse_npy checks shape and size before it fills a voice, and
 * style_for relies on that when it computes offsets into the data.
 */
#include "corvanta/tts/voices.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::tts {
namespace voices {
namespace {

spdlog::logger& lg() { return log::logger("corvanta_tts::voices"); }

// Assembles a little-endian number from the highest byte down, whatever the host's byte order: 01
// 02 gives 0x0201 = 513. The caller must have checked that at + bytes lies within d.
std::uint64_t le(std::string_view d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but whitespace stops here; the length computed below needs at least one other
  // character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "[510, 1, 256]"
std::string dims_text(const std::vector<std::uint64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// Returns a copy, since the text belongs to the error and goes away with zip_error_fini.
std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  // The text must already be copied into s, because this call may free it.
  zip_error_fini(&e);
  return s;
}

// Strips the ending as often as it occurs, so "a.npy.npy" becomes "a" and a bare ".npy" becomes an
// empty name.
std::string voice_name_of(std::string name) {
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0) name.resize(name.size() - 4);
  return name;
}

}  // namespace

// Returns the reason for a refusal, or nullopt on success. out is written only after the last
// check has passed, so a refused array leaves it untouched.
std::optional<std::string> parse_npy(std::string_view data, VoiceEmbedding& out) {
  static constexpr std::string_view kMagic{"\x93NUMPY", 6};
  if (data.size() < 10 || data.substr(0, 6) != kMagic) return "Invalid .npy magic bytes";
  // Byte 6 is the major format version: version 1 stores the header length in 2 bytes at offset 8,
  // later ones in 4, which moves the header's start from 10 to 12.
  const bool wide = static_cast<unsigned char>(data[6]) >= 2;
  const std::size_t start = wide ? 12 : 10;
  // a version 2 member needs 12 bytes to hold its 4-byte header length
  if (wide && data.size() < 12) return "Invalid .npy header";
  const std::uint64_t header_len = le(data, 8, wide ? 4 : 2);
  // The length has at most 32 bits, so the 64-bit sum cannot wrap.
  if (start + header_len > data.size()) return "Header length exceeds file size";
  const std::string_view header = data.substr(start, header_len);
  if (!text::is_valid_utf8(header)) return "Invalid header encoding";
  // The header is the text of a Python dict; it is searched for known spellings, not parsed.
  if (header.find("'<f4'") == std::string_view::npos && header.find("'float32'") == std::string_view::npos) {
    return fmt::format("Expected float32 dtype (<f4), got header: {}", trim(header));
  }
  if (header.find("'fortran_order': True") != std::string_view::npos) return "Fortran-order arrays not supported";
  static constexpr std::string_view kShape = "'shape': (";
  const auto shape_at = header.find(kShape);
  // Without a shape entry, close becomes npos as well, which leaves dims empty for the check after
  // the loop.
  const auto close = shape_at == std::string_view::npos ? shape_at : header.find(')', shape_at + kShape.size());
  std::vector<std::uint64_t> dims;
  if (close != std::string_view::npos) {
    std::string_view rest = header.substr(shape_at + kShape.size(), close - shape_at - kShape.size());
    while (true) {
      const auto comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
      std::uint64_t v = 0;
      // A piece that is empty or not a number adds no dimension. The trailing comma in "(5,)" thus
      // gives just [5], which the check for three dimensions then refuses.
      bool ok = !piece.empty();
      for (char c : piece) {
        // Checked before multiplying, so that v * 10 + 9 still fits in 64 bits.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) dims.push_back(v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (dims.empty()) return fmt::format("Cannot parse shape from header: {}", header);
  if (dims.size() != 3) return fmt::format("Expected 3D shape, got {}", dims_text(dims));
  if (dims[1] != 1) return fmt::format("Expected middle dim == 1, got shape {}", dims_text(dims));
  const std::uint64_t rows = dims[0];
  const std::uint64_t width = dims[2];
  // Keeps both rows * width and the later 4 * count from wrapping; a wrapped count would pass the
  // length check with too little data. The test for zero comes first because width is a divisor.
  if (width != 0 && rows > UINT64_MAX / 4 / width) return "Array too large";
  const std::uint64_t count = rows * width;
  // Cannot go below zero, as the header was checked to end within the data.
  const std::uint64_t available = data.size() - start - header_len;
  // Bytes beyond the last float are ignored.
  if (available < 4 * count) return fmt::format("Data too short: {} bytes for {} floats", available, count);
  out.shape = {rows, 1, width};
  out.data.resize(count);
  const char* p = data.data() + start + header_len;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto bits = static_cast<std::uint32_t>(le(std::string_view(p + 4 * i, 4), 0, 4));
    // Copying the bit pattern avoids an aliasing cast, and le has already dealt with alignment and
    // byte order.
    std::memcpy(&out.data[i], &bits, 4);
  }
  return std::nullopt;
}

Result<VoiceMap> read_npz(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return TtsError::voice_load(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  zip_error_t error;
  zip_error_init(&error);
  // once made, the source owns the stream and closes it
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    // No source was made, so the stream is still ours to close.
    std::fclose(file);
    std::string why = zip_text(&error);
    zip_error_fini(&error);
    return TtsError::voice_load(fmt::format("Invalid npz archive: {}", why));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; freeing it also closes the stream.
    zip_source_free(source);
    std::string why = zip_text(&error);
    zip_error_fini(&error);
    return TtsError::voice_load(fmt::format("Invalid npz archive: {}", why));
  }
  zip_error_fini(&error);
  // From here on the archive owns the source, and each return below releases both through this
  // guard. Discarding is enough because nothing was changed.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });

  VoiceMap voices;
  const zip_int64_t members = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < members; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0) {
      return TtsError::voice_load(fmt::format("Cannot read entry {}: {}", index, zip_strerror(archive)));
    }
    // NPZ archives are written stored or deflated; anything else is refused
    // before libzip's other decoders see outside data
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return TtsError::voice_load(fmt::format("Cannot read entry {}: {}", index, zip_code_text(ZIP_ER_COMPNOTSUPP)));
    }
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) {
      return TtsError::voice_load(fmt::format("Cannot read entry {}: {}", index, zip_strerror(archive)));
    }
    // Declared after the archive's guard and therefore destroyed first, so the member closes while
    // its archive is still open.
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> file_guard(file, [](zip_file_t* f) { zip_fclose(f); });
    const std::string name = voice_name_of(st.name ? st.name : "");
    std::string data;
    char buffer[64 * 1024];
    while (true) {
      // reading on to the end makes libzip check the member's CRC-32
      const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
      if (got < 0) return TtsError::voice_load(fmt::format("Cannot read {}: {}", name, zip_file_strerror(file)));
      if (got == 0) break;
      // Counts the bytes actually unpacked instead of the size the archive states, and does so
      // before appending, so data never grows past the limit.
      if (data.size() + static_cast<std::size_t>(got) > kMaxMemberBytes) {
        return TtsError::voice_load(fmt::format("Cannot read {}: member larger than {} bytes", name, kMaxMemberBytes));
      }
      data.append(buffer, static_cast<std::size_t>(got));
    }
    VoiceEmbedding voice;
    if (auto why = parse_npy(data, voice)) return TtsError::voice_load(fmt::format("{}: {}", name, *why));
    // When two members end up with the same name, the later one wins.
    voices.insert_or_assign(name, std::move(voice));
  }
  return voices;
}

}  // namespace voices

Result<VoiceStore> VoiceStore::load(const std::filesystem::path& path) {
  auto voices = voices::read_npz(path);
  if (!voices) return voices.take_error();
  VoiceStore store(std::move(voices).value());
  voices::lg().info("[tts] Loaded {} voice embeddings from {}", store.voices_.size(), path.string());
  return store;
}

// Picks the row whose index is the token count, held to the last row. With 510 rows of 256 floats,
// 8 tokens give floats 2048 to 2303, and 600 tokens give row 509.
Result<std::vector<float>> VoiceStore::style_for(const std::string& voice, std::size_t token_count) const {
  const auto it = voices_.find(voice);
  if (it == voices_.end()) return TtsError::voice_not_found(voice);
  const VoiceEmbedding& v = it->second;
  const std::uint64_t rows = v.shape[0];
  const std::uint64_t width = v.shape[2];
  // Without this, rows - 1 would wrap to a huge number and the row would lie outside the data.
  if (rows == 0) return TtsError::voice_load(fmt::format("{}: voice has no rows", voice));
  const std::uint64_t row = std::min<std::uint64_t>(token_count, rows - 1);
  const auto begin = v.data.begin() + static_cast<std::ptrdiff_t>(row * width);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(width));
}

std::vector<std::string> VoiceStore::voice_names() const {
  std::vector<std::string> names;
  names.reserve(voices_.size());
  for (const auto& [name, _] : voices_) names.push_back(name);
  return names;
}

}  // namespace corvanta::tts
