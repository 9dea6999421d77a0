/*
 * Checks, loads, downloads and runs speech models, handing results back as JSON text and failures
 * as exceptions. Loading from disk and downloading both go through load_context, which walks the
 * file's structure first and then, where the engine is built in, gives it to whisper.cpp. The
 * resulting context is shared, read-only, and placed in SttState under its lock; a transcription
 * holds that same lock for its whole run, so runs follow one another and a model swap waits for
 * them. A download is written under a temporary name and takes the final one only after it has
 * passed the check and loaded.
 */
#include "app/stt.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/command_args.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/processors.h"
#include "corvanta/text/utf8.h"

#if CORVANTA_HAVE_WHISPER
#include <whisper.h>
#endif

namespace corvanta::desktop::app {
namespace fs = std::filesystem;

// A model file that passed the structural check, loaded by whisper.cpp
// (without a decoding state: each transcription makes its own). A build
// without whisper.cpp keeps the layout alone, and a transcription says what
// is missing.
struct SttContext {
  ModelHeader header;
#if CORVANTA_HAVE_WHISPER
  // Owned by this object and freed in the destructor; copying is deleted because two copies would
  // free the same context twice.
  whisper_context* whisper = nullptr;
  explicit SttContext(ModelHeader h, whisper_context* w) : header(h), whisper(w) {}
  ~SttContext() {
    if (whisper) whisper_free(whisper);
  }
#else
  explicit SttContext(ModelHeader h) : header(h) {}
#endif
  SttContext(const SttContext&) = delete;
  SttContext& operator=(const SttContext&) = delete;
};

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

#if !CORVANTA_HAVE_WHISPER
constexpr std::string_view kEngineMissing =
    "the speech engine whisper.cpp is not built into this program, so audio cannot be transcribed";
#endif

// The public calls that take a size test it here first, before it becomes part of a file name, a
// variable name or the index in size_mutex.
bool valid_size(std::string_view size) {
  return std::find(kModelSizes.begin(), kModelSizes.end(), size) != kModelSizes.end();
}

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// ---- the structural check ----

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;

// Reads forward while counting against the size taken at the start. pos_ never passes size_, so
// size_ - pos_ cannot wrap, and comparing n with the remainder avoids a sum that a huge n could
// overflow.
class Reader {
 public:
  Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
  // The four bytes are copied as they stand, so numbers are taken in the host's byte order.
  bool i32(std::int32_t& v) { return bytes(&v, 4); }
  bool u32(std::uint32_t& v) { return bytes(&v, 4); }
  bool bytes(void* p, std::uint64_t n) {
    if (n > size_ - pos_) return false;
    if (!in_.read(static_cast<char*>(p), static_cast<std::streamsize>(n))) return false;
    pos_ += n;
    return true;
  }
  // Seeking beyond the end of a file need not fail by itself, so the comparison with the remaining
  // size is what notices a file that was cut short.
  bool skip(std::uint64_t n) {
    if (n > size_ - pos_) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    pos_ += n;
    return static_cast<bool>(in_);
  }
  std::uint64_t pos() const { return pos_; }
  bool at_end() const { return pos_ == size_; }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Bytes per block and elements per block of the tensor types a whisper
// model file may hold.
std::optional<std::pair<std::uint64_t, std::uint64_t>> type_layout(std::int32_t type) {
  // Example: 64 elements of type 2 take 64 / 32 * 18 = 36 bytes. An unlisted type gives nullopt,
  // which the check turns into a refusal.
  switch (type) {
    case 0: return std::pair{4u, 1u};    // f32
    case 1: return std::pair{2u, 1u};    // f16
    case 2: return std::pair{18u, 32u};  // q4_0
    case 3: return std::pair{20u, 32u};  // q4_1
    case 6: return std::pair{22u, 32u};  // q5_0
    case 7: return std::pair{24u, 32u};  // q5_1
    case 8: return std::pair{34u, 32u};  // q8_0
    default: return std::nullopt;
  }
}

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

ModelCheck refuse(std::string reason) { return ModelCheck{false, std::move(reason), {}}; }

}  // namespace

// Walks the file in its stored order: magic, header, mel filters, vocabulary, then tensor records
// up to the last byte. Each read starts where the previous one stopped, so the steps cannot be
// reordered. Filter values, words and tensor data are skipped rather than kept; the header and the
// tensor count are the whole result.
ModelCheck check_model_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return refuse(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("cannot open the file");
  Reader r(in, size);
  std::uint32_t magic = 0;
  if (!r.u32(magic) || magic != kGgmlMagic) return refuse("not a ggml model (bad magic)");
  ModelHeader h;
  // The array follows the order of the fields in the file, not necessarily that of the struct;
  // moving an entry would put values into the wrong fields.
  std::int32_t* fields[] = {&h.n_vocab,       &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                            &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                            &h.n_text_layer,  &h.n_mels,      &h.ftype};
  for (auto* f : fields)
    if (!r.i32(*f)) return refuse("the header is cut short");
  // The order matters: both head counts are known to be at least 1 before they serve as divisors,
  // and a negative ftype is refused before its remainder is looked up. An ftype of 1007 is judged
  // as type 7.
  if (!in_range(h.n_vocab, 1, 1 << 20) || !in_range(h.n_audio_ctx, 1, 1 << 16) ||
      !in_range(h.n_audio_state, 1, 1 << 16) || !in_range(h.n_audio_head, 1, 1024) ||
      !in_range(h.n_audio_layer, 1, 1024) || !in_range(h.n_text_ctx, 1, 1 << 16) ||
      !in_range(h.n_text_state, 1, 1 << 16) || !in_range(h.n_text_head, 1, 1024) ||
      !in_range(h.n_text_layer, 1, 1024) || !in_range(h.n_mels, 1, 1024) || h.ftype < 0 ||
      !type_layout(h.ftype % 1000) || h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return refuse("a header value is out of range");
  std::int32_t n_mel = 0, n_fft = 0;
  // Both factors are bounded before they are multiplied, in 64 bits. For example, 80 filters of
  // 201 values skip 80 * 201 * 4 = 64320 bytes.
  if (!r.i32(n_mel) || !r.i32(n_fft) || !in_range(n_mel, 1, 1024) || !in_range(n_fft, 1, 1 << 16) ||
      !r.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * 4))
    return refuse("the mel filters are cut short or out of range");
  std::int32_t n_words = 0;
  // The file may list fewer words than the header's n_vocab, but not more.
  if (!r.i32(n_words) || !in_range(n_words, 1, h.n_vocab)) return refuse("the vocabulary size is out of range");
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    // An empty word is accepted; its length field alone is consumed.
    if (!r.u32(len) || len > 1024 || !r.skip(len)) return refuse("the vocabulary is cut short");
  }
  // The loop ends only exactly at the end of the file, so stray bytes behind the last tensor are
  // read as another record and refused.
  while (!r.at_end()) {
    std::int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.i32(n_dims) || !r.i32(name_len) || !r.i32(type)) return refuse("a tensor record is cut short");
    if (!in_range(n_dims, 1, 4) || !in_range(name_len, 1, 256)) return refuse("a tensor record is out of range");
    const auto layout = type_layout(type);
    // h.tensors counts the records finished so far, so here it is the zero-based index of the
    // current one; its name has not been read yet.
    if (!layout) return refuse(fmt::format("tensor {} has an unknown type {}", h.tensors, type));
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t dim = 0;
      if (!r.i32(dim) || !in_range(dim, 1, 1 << 24)) return refuse("a tensor's shape is out of range");
      elements *= static_cast<std::uint64_t>(dim);
      if (elements > (std::uint64_t(1) << 40)) return refuse("a tensor is too large");
    }
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.bytes(name.data(), name.size())) return refuse("a tensor name is cut short");
    // Tested before the refusals below put the name into their messages.
    if (!text::is_valid_utf8(name) ||
        std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      return refuse("a tensor name is not printable");
    // the convolutions run in f16 only; an f32 kernel stops ggml at the
    // first transcription
    if (name.find("conv") != std::string::npos && name.ends_with(".weight") && type == 0)
      return refuse(fmt::format("tensor {} is f32 where f16 is required", name));
    // Block types store whole blocks only: 100 elements of type 2 leave 100 % 32 = 4 over and are
    // refused. Types with one element per block always pass.
    if (elements % layout->second != 0) return refuse(fmt::format("tensor {} does not fill its blocks", name));
    if (!r.skip(elements / layout->second * layout->first)) return refuse(fmt::format("tensor {} is cut short", name));
    ++h.tensors;
  }
  if (h.tensors == 0) return refuse("the file holds no tensors");
  return ModelCheck{true, {}, h};
}

#if CORVANTA_HAVE_WHISPER
namespace {

auto& logger() { return log::logger("corvanta_desktop::stt"); }

// whisper.cpp and ggml talk on stderr unless told otherwise: their errors
// go to the log, their progress lines nowhere.
void route_engine_log() {
  // The log callback is one setting for the whole process, so it is installed once, however many
  // models are loaded.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
          if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
          std::string_view line = text;
          while (line.ends_with('\n')) line.remove_suffix(1);
          logger().warn("whisper.cpp: {}", line);
        },
        nullptr);
  });
}

}  // namespace
#endif

// The structural check comes first, so a file it refuses never gets to whisper.cpp. Whichever step
// fails, the caller gets the same kLoadError text; what the engine threw goes to the log.
std::shared_ptr<const SttContext> load_context(const fs::path& path) {
  ModelCheck check = check_model_file(path);
  if (!check.ok) fail(std::string(kLoadError));
#if CORVANTA_HAVE_WHISPER
  route_engine_log();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_mem_size = std::size_t(128) * 1024 * 1024;
  whisper_context* loaded = nullptr;
  try {
    loaded = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (const std::exception& e) {
    logger().warn("whisper.cpp could not load {}: {}", path.string(), e.what());
  } catch (...) {
    logger().warn("whisper.cpp could not load {}", path.string());
  }
  // Null covers both ways the engine can fail: returning null, and throwing, which leaves the
  // initial value in place.
  if (loaded == nullptr) fail(std::string(kLoadError));
  return std::make_shared<const SttContext>(check.header, loaded);
#else
  return std::make_shared<const SttContext>(check.header);
#endif
}

// Every standard exception from the lookup becomes this one message, which the callers either pass
// on or swallow.
fs::path models_dir() {
  try {
    return files::global_dir() / "models" / "whisper";
  } catch (const std::exception&) {
    fail("Cannot determine home directory");
  }
}

// Example: size base gives ggml-base.bin in the models directory. The download builds the same
// name itself, so the two must stay in step.
fs::path model_path(std::string_view size) { return models_dir() / fmt::format("ggml-{}.bin", size); }

// Sizes come out in kModelSizes order. When the directory cannot be determined, every size is
// passed over and the list is empty instead of the call failing.
std::vector<std::string> downloaded_sizes() {
  std::vector<std::string> out;
  for (auto size : kModelSizes) {
    try {
      if (file_exists(model_path(size))) out.emplace_back(size);
    } catch (const std::exception&) {
    }
  }
  return out;
}

namespace {

std::string status_json(SttStatus s) {
  std::string out;
  write_stt_status_object(out, s);
  return out;
}

// Installs a loaded model; nothing in it throws, so the state is never
// left half changed.
void install(const SttState& state, std::string_view size, std::shared_ptr<const SttContext> context) {
  // Waits for a running transcription to finish, since that holds the same lock.
  auto guard = state.lock();
  guard->model_size = std::string(size);
  guard->context = std::move(context);
}

}  // namespace

std::string default_stt_model_path(std::string_view size) { return text::utf8_lossy(model_path(size).string()); }

// The path and the exists flag describe the first size found on disk, in kModelSizes order. Only
// model_size prefers what the state holds and falls back to that first size.
std::string get_stt_status(const SttState& state) {
  SttStatus s;
  auto guard = state.lock();
  s.model_loaded = guard->context != nullptr;
  s.models_on_disk = downloaded_sizes();
  std::optional<std::string> first_size, first_path;
  for (auto size : kModelSizes) {
    try {
      if (auto p = model_path(size); file_exists(p)) {
        first_size = std::string(size);
        first_path = text::utf8_lossy(p.string());
        break;
      }
    } catch (const std::exception&) {
    }
  }
  s.model_size = guard->model_size ? guard->model_size : first_size;
  s.model_path = first_path;
  s.model_file_exists = first_path.has_value();
  return status_json(std::move(s));
}

// The slow load runs before the lock is taken, so a transcription with the present model can go on
// meanwhile. If the load fails, the state is untouched and the earlier model stays in use.
std::string load_stt_model(const SttState& state, std::string_view size) {
  if (!valid_size(size)) fail(fmt::format("Invalid model size '{}'. Must be one of: tiny, base, small", size));
  const fs::path path = model_path(size);
  if (!file_exists(path)) fail(fmt::format("Model not downloaded yet. Expected at: {}", path.string()));
  std::shared_ptr<const SttContext> context;
  try {
    context = load_context(path);
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to load Whisper model '{}': {}", size, e.what()));
  }
  SttStatus s;
  {
    auto guard = state.lock();
    guard->model_size = std::string(size);
    guard->context = std::move(context);
    s.models_on_disk = downloaded_sizes();
  }
  s.model_loaded = true;
  s.model_size = std::string(size);
  s.model_path = text::utf8_lossy(path.string());
  s.model_file_exists = true;
  return status_json(std::move(s));
}

namespace {

#if CORVANTA_HAVE_WHISPER
// whisper.cpp's own descriptions of what whisper_full_with_state returns.
std::string inference_failure(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// One transcription with a decoding state of its own; the text, or the
// error text in `error`. Nothing escapes it: the caller holds the lock.
std::string run_whisper(const SttContext& context, const std::vector<float>& samples, std::string& error) {
  whisper_state* ws = nullptr;
  try {
    ws = whisper_init_state(context.whisper);
    if (ws == nullptr) {
      error = fmt::format("Failed to create whisper state: {}", kLoadError);
      return {};
    }
    // From here on every return, and an exception too, frees the decoding state.
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> held(ws, whisper_free_state);
    if (samples.empty()) {
      error = "Whisper inference failed: Input sample buffer was empty.";
      return {};
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = transcription_threads();
    params.translate = false;
    // "auto" makes whisper.cpp detect the spoken language itself.
    params.language = "auto";
    // the mel step mirrors the first half frame of the audio into its
    // padding and so reads that far past the end of a shorter clip: such a
    // clip is handed over from a buffer with silence behind it, its length
    // unchanged (so the engine answers it as before)
    constexpr std::size_t kMirrored = WHISPER_N_FFT / 2 + 1;
    std::vector<float> padded;
    const float* input = samples.data();
    // With WHISPER_N_FFT at 400, kMirrored is 201: a clip of 50 samples gets 151 zeros behind it,
    // while the call below still passes 50 as its length.
    if (samples.size() < kMirrored) {
      padded = samples;
      padded.resize(kMirrored, 0.0f);
      input = padded.data();
    }
    if (const int code = whisper_full_with_state(context.whisper, ws, params, input, static_cast<int>(samples.size()));
        code != 0) {
      error = fmt::format("Whisper inference failed: {}", inference_failure(code));
      return {};
    }
    std::string joined;
    const int segments = whisper_full_n_segments_from_state(ws);
    for (int i = 0; i < segments; ++i) {
      // A segment that is not valid UTF-8 is left out as a whole and the others are kept, so the
      // joined text is valid when it is written as JSON.
      const char* piece = whisper_full_get_segment_text_from_state(ws, i);
      if (piece != nullptr && text::is_valid_utf8(piece)) joined += piece;
    }
    return std::string(text::trim_unicode_whitespace(joined));
  } catch (const std::exception& e) {
    error = fmt::format("Whisper inference failed: {}", e.what());
  } catch (...) {
    error = "Whisper inference failed: unknown error";
  }
  return {};
}
#endif

}  // namespace

// A rejected setting is logged rather than treated as an error. Without a usable one, the count is
// the number of logical processors but at most 4: 2 processors give 2, 16 give 4.
int transcription_threads() {
  const auto setting = text::env_whole_number(kSttThreadsVariable, 1, 64);
  if (setting.rejected)
    logger().warn("Ignoring {}='{}': expected a whole number from 1 to 64", kSttThreadsVariable, *setting.rejected);
  if (setting.value) return static_cast<int>(*setting.value);
  return static_cast<int>(std::min<std::size_t>(4, runtime::logical_processors()));
}

std::string transcribe_audio(const SttState& state, const std::vector<float>& samples) {
  // The answer is decided under the lock but thrown after it: an error
  // leaving the locked scope must not mark the state as unusable.
  std::string error, text;
  {
    // Held for the whole inference, which keeps the context in place and lets one transcription
    // run at a time.
    auto guard = state.lock();
    if (!guard->context) error = "STT model not loaded. Download a model in Settings → Speech.";
#if CORVANTA_HAVE_WHISPER
    else
      text = run_whisper(*guard->context, samples, error);
#else
    else if (samples.empty())
      error = "Whisper inference failed: Input sample buffer was empty.";
    else
      error = fmt::format("Whisper inference failed: {}", kEngineMissing);
#endif
  }
  // The error text alone decides: an empty transcript without an error is a valid answer and comes
  // back as an empty JSON string.
  if (!error.empty()) fail(std::move(error));
  return json::to_string(json::Value(std::move(text)));
}

namespace {

// A running SHA-256, fed piece by piece so that the model need not be held in memory. hex finishes
// the digest, so it may be called once, after the last update.
struct Md {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Md() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    return crypto::to_hex(std::string_view(reinterpret_cast<char*>(out), n));
  }
};

// CORVANTA_STT_MODEL_SHA256_<SIZE>: the digest a download of that size
// must have, in hexadecimal.
std::optional<std::string> expected_digest(std::string_view size) {
  // Size base reads CORVANTA_STT_MODEL_SHA256_BASE. Unset or empty means that no digest is
  // demanded; otherwise the value is lowered, so that its letter case does not matter.
  std::string name = "CORVANTA_STT_MODEL_SHA256_";
  for (char c : size) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto v = text::utf8_env(name.c_str());
  if (!v || v->empty()) return std::nullopt;
  std::string lower;
  for (char c : *v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Trailing slashes go because the caller puts its own between the base and the file name.
std::string model_base_url() {
  auto v = text::utf8_env(kSttModelUrlVariable);
  std::string base = v && !v->empty() ? *v : std::string(kDefaultSttModelUrl);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// One download per size at a time: a second call of the same size waits
// and then finds the file the first one made.
std::mutex& size_mutex(std::string_view size) {
  // The size must already be valid: for an unknown one the search ends one past the last mutex.
  static std::mutex mutexes[kModelSizes.size()];
  return mutexes[std::find(kModelSizes.begin(), kModelSizes.end(), size) - kModelSizes.begin()];
}

// The two flags stand in the order done, connecting; every call below passes them as bare
// booleans.
void emit_progress(AppHandle& app, std::string_view size, std::uint64_t downloaded, std::uint64_t total, bool done,
                   bool connecting) {
  std::string payload;
  write_stt_model_progress_object(
      payload, SttModelProgress{std::string(size), downloaded, total, done, connecting, std::nullopt});
  app.emit("stt_model_progress", payload);
}

// The least number of bytes between two progress events of a transfer. With chunks of 65536 bytes
// the first event comes after the second chunk, at 131072.
constexpr std::uint64_t kProgressStep = 100 * 1024;

}  // namespace

// Holds the mutex of its size from the look at the disk until the model is installed. Progress
// goes from connecting through the byte counts to done, and every failure leaves as an exception
// without a done event.
std::string download_stt_model(AppHandle& app, const SttState& state, std::string_view size) {
  if (!valid_size(size)) fail(fmt::format("Invalid model size '{}'. Valid sizes: tiny, base, small", size));
  const std::string url = fmt::format("{}/ggml-{}.bin", model_base_url(), size);
  const fs::path dir = models_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(fmt::format("Failed to create models directory: {}", ec.message()));
  const fs::path path = dir / fmt::format("ggml-{}.bin", size);
  const fs::path tmp = dir / fmt::format("ggml-{}.bin.tmp", size);
  const std::string answer = json::to_string(json::Value(text::utf8_lossy(path.string())));

  std::lock_guard one_at_a_time(size_mutex(size));
  // exists follows links and is false for a dangling one; is_symlink catches that case, so the
  // link is reported as failing to load and not replaced by a download.
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) {
    // Nothing is transferred on this path, so progress is given as 1 of 1.
    emit_progress(app, size, 1, 1, false, false);
    std::shared_ptr<const SttContext> context;
    try {
      context = load_context(path);
    } catch (const std::exception& e) {
      fail(fmt::format("Model file exists but failed to load: {}", e.what()));
    }
    install(state, size, std::move(context));
    emit_progress(app, size, 1, 1, true, false);
    return answer;
  }

  emit_progress(app, size, 0, 0, false, true);
  http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(600);
  settings.timeouts.connect = std::chrono::seconds(60);
  settings.user_agent = "corvanta/1.0";
  settings.follow_redirects = true;
  const http::Client client(settings);

  // These are shared with the callbacks below. A status still at 0 means that no response head was
  // seen, which is how the error handler tells a failed connection from a broken stream.
  long status = 0;
  std::uint64_t total = 0, downloaded = 0, reported = 0;
  std::optional<std::ofstream> out;
  std::optional<std::string> stopped;  // why the sink ended the transfer
  Md digest;
  auto open_tmp = [&]() -> bool {
    // trunc drops whatever an earlier attempt left under the temporary name.
    out.emplace(tmp, std::ios::binary | std::ios::trunc);
    if (!*out) {
      stopped = fmt::format("Failed to create temp file: {}", std::error_code(errno, std::generic_category()).message());
      return false;
    }
    return true;
  };
  auto on_head = [&](const http::Response& head) {
    status = head.status;
    // An error answer opens no file, and on_chunk refuses its body, so an error page never reaches
    // the disk.
    if (status < 200 || status > 299) return;
    if (auto len = head.headers.get("Content-Length")) {
      std::uint64_t n = 0;
      auto [end, e] = std::from_chars(len->data(), len->data() + len->size(), n);
      // The whole value must be a number: "123abc" leaves total at 0, as a missing header does.
      if (e == std::errc() && end == len->data() + len->size()) total = n;
    }
    open_tmp();
  };
  auto on_chunk = [&](std::string_view chunk) -> bool {
    if (status < 200 || status > 299 || stopped) return false;
    if (!out && !open_tmp()) return false;
    // each chunk reaches the file as it arrives: nothing of the model waits
    // in memory, and what is on disk is what was counted
    if (!out->write(chunk.data(), static_cast<std::streamsize>(chunk.size())) || !out->flush()) {
      stopped = fmt::format("Failed to write chunk: {}", std::error_code(errno, std::generic_category()).message());
      return false;
    }
    // Hashed only after the write succeeded, so the digest covers the same bytes as the file.
    digest.update(chunk);
    downloaded += chunk.size();
    if (downloaded - reported >= kProgressStep) {
      reported = downloaded;
      emit_progress(app, size, downloaded, total, false, false);
    }
    return true;
  };
  http::Request request = client.get(url);
  try {
    http::Response head = request.stream(on_chunk, {}, on_head);
    status = head.status;
  } catch (const http::Error& e) {
    if (status == 0) fail(fmt::format("Failed to connect to download server: {}", e.what()));
    fail(fmt::format("Download stream error: {}", e.what()));
  }
  // Tested before stopped, because on_chunk also refuses the body of an error answer without
  // giving a reason there.
  if (status < 200 || status > 299) fail(fmt::format("Download failed with HTTP {}", http::status_text(status)));
  if (stopped) fail(*stopped);
  // Covers a successful answer for which no callback opened the file. It is then created empty,
  // and the structural check refuses it for want of a magic number.
  if (!out && !open_tmp()) fail(*stopped);
  // Closing comes before the file is read again by path, and a failure to close shows in the
  // stream state tested next.
  out->close();
  if (!*out) fail(fmt::format("Failed to write chunk: {}", std::error_code(errno, std::generic_category()).message()));

  // The digest is compared before the engine parses the file; on a mismatch the temporary file is
  // removed and the installed model stays as it was.
  if (auto want = expected_digest(size); want && *want != digest.hex()) {
    fs::remove(tmp, ec);
    fail(fmt::format("Downloaded model does not match its SHA-256 {}", *want));
  }
  // the file is checked before it takes the model's name: a cut or foreign
  // file must not become the model that every later download finds
  std::shared_ptr<const SttContext> context;
  try {
    context = load_context(tmp);
  } catch (const std::exception& e) {
    fs::remove(tmp, ec);
    fail(fmt::format("Model downloaded but failed to load: {}", e.what()));
  }
  try {
    // Only now does the model appear under the name that downloaded_sizes and later downloads look
    // for.
    files::replace_synced(tmp, path);
  } catch (const std::system_error& e) {
    fail(fmt::format("Failed to finalise model file: {}", e.code().message()));
  }
  // Bytes below the last full step have not been reported yet, so the final count is sent here.
  emit_progress(app, size, downloaded, total, false, false);
  // the model was read in whole while it was checked: the rename leaves it be
  install(state, size, std::move(context));
  // done follows the install, so a listener that reacts to it finds the model already in the
  // state.
  emit_progress(app, size, downloaded, total, true, false);
  return answer;
}

}  // namespace corvanta::desktop::app
