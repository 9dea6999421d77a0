/*
 * Brings the model and voice files into a folder and decides by size whether a file already there
 * will do. ensure_models() takes a lock on the folder, checks each file and fetches what is
 * needed; a fetch streams into a temporary file, checks the size, then renames. A Status without a
 * value means success throughout. The stop token is looked at between steps and handed to the
 * transfer.
 */
#include "corvanta/tts/model_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::tts::model_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kDefaultRelease = "https://github.com/thewh1teagle";
constexpr const char* kReleasePath = "/kokoro-onnx/releases/download/model-files-v1.0/";

spdlog::logger& lg() { return log::logger("corvanta_tts::model_cache"); }

// The MB figures in the log count 1,048,576 bytes each: 88,000,000 bytes shows as 83.9.
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// A descriptor closed on every path.
struct Fd {
  // -1 means nothing is open. Code that closes the descriptor early must set this back, or the
  // destructor would close a number that another thread may have been given since.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Trailing slashes are dropped because kReleasePath starts with one.
std::string release_url() {
  auto v = text::utf8_env("CORVANTA_TTS_RELEASE_URL");
  if (!v || text::trim_unicode_whitespace(*v).empty()) return kDefaultRelease;
  std::string url(text::trim_unicode_whitespace(*v));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string model_url() { return release_url() + kReleasePath + kModelFile; }
std::string voices_url() { return release_url() + kReleasePath + kVoicesFile; }

fs::path models_dir(const std::optional<fs::path>& dir) {
  if (dir) return *dir;
  if (auto v = text::utf8_env("KOKORO_MODELS_DIR"); v && !text::trim_unicode_whitespace(*v).empty()) return *v;
  return files::global_dir() / "models" / "kokoro";
}

namespace {

// The whole value must be digits: "90000000" is taken, while "90MB", "+5", " 5", "0" and a number
// too large for 64 bits give the fallback.
std::uint64_t size_setting(const char* name, std::uint64_t fallback) {
  const auto v = text::utf8_env(name);
  if (!v) return fallback;
  std::uint64_t n = 0;
  const auto [rest, err] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (err != std::errc{} || rest != v->data() + v->size() || n == 0) return fallback;
  return n;
}

}  // namespace

std::uint64_t expected_model_bytes() { return size_setting("CORVANTA_TTS_MODEL_BYTES", kModelBytes); }
std::uint64_t expected_voices_bytes() { return size_setting("CORVANTA_TTS_VOICES_BYTES", kVoicesBytes); }

// For the model's 88,000,000 bytes the bound is 4,400,000 to 176,000,000, both ends allowed.
SizeBound size_bound(std::uint64_t expected_bytes) { return {expected_bytes / 20, expected_bytes * 2}; }

bool needs_download(const fs::path& path, std::uint64_t expected_bytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Any failure to read the size counts as missing, not just an absent file.
  if (ec) return true;
  // Needed apart from the bound: an expected size under 20 bytes gives a minimum of 0, which an
  // empty file would pass.
  if (size == 0) return true;
  const SizeBound bound = size_bound(expected_bytes);
  if (size > bound.max_bytes) {
    lg().warn("[tts] {} is larger than any release file ({} bytes, expected ~{} bytes) \u2014 re-downloading",
              path.string(), size, expected_bytes);
    return true;
  }
  if (size >= bound.min_bytes) return false;
  lg().warn("[tts] {} is suspiciously small ({} bytes, expected ~{} bytes) \u2014 re-downloading", path.string(), size,
            expected_bytes);
  return true;
}

namespace {

TtsError stopped() { return TtsError::download("Download stopped: the daemon is stopping"); }

// download_file(); `refused` tells whether the answer failed the size check.
Status download(const std::string& url, const fs::path& dest, SizeBound bound, std::stop_token stop, bool& refused) {
  // The head callback judges the status and announced length and opens the file, the chunk
  // callback writes, and the code after the transfer checks and renames. The callbacks report
  // through `failure`, which is read once the transfer has ended.
  refused = false;
  // before the client: making it may start the HTTP and TLS libraries,
  // which must not begin while the program is ending
  if (stop.stop_requested()) return stopped();
  http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(600);
  settings.follow_redirects = true;
  // a redirect never turns the download to plain http
  settings.https_redirects_only = true;
  const http::Client client(settings);

  fs::path tmp = dest;
  // Replaces the last extension: "voices-v1.0.bin" becomes "voices-v1.0.tmp". Being in the same
  // folder, it can be renamed into place without a copy.
  tmp.replace_extension("tmp");
  const std::string file_name = dest.filename().string();

  Fd file;
  std::optional<TtsError> failure;  // set by a sink, which then stops the transfer
  bool outside_bound = false;       // the failure is the answer's size
  // Tells a request that never got an answer ("GET ...") from one that broke off later ("Stream
  // error").
  bool answered = false;
  // 0 means the length is unknown: no progress is logged, and the limit is then kept by counting
  // the bytes as they arrive.
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t last_mark = 0;

  auto on_head = [&](const http::Response& head) {
    answered = true;
    if (head.status < 200 || head.status > 299) {
      failure = TtsError::download(fmt::format("HTTP {} for {}", http::status_text(head.status), url));
      return;
    }
    // HTTP lets Transfer-Encoding override Content-Length, so the length is ignored when both are
    // sent.
    const auto encoding = head.headers.get("Transfer-Encoding");
    if (auto length = head.headers.get("Content-Length"); length && !encoding) {
      try {
        total = std::stoull(*length);
      } catch (const std::exception&) {
        total = 0;
      }
    }
    if (total > bound.max_bytes) {
      outside_bound = true;
      failure = TtsError::download(fmt::format("{}: {} bytes announced, more than the {} bytes a release file may have",
                                               url, total, bound.max_bytes));
      return;
    }
    // Opened only for an accepted answer; O_TRUNC drops what an interrupted download left behind.
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0) failure = TtsError::download(fmt::format("Create tmp file: {}", errno_text(errno)));
  };
  auto on_chunk = [&](std::string_view chunk) {
    // A failure found in the head ends the transfer here, before a write to a file that was never
    // opened.
    if (failure) return false;
    // Tested before writing, so the temporary file never grows past the limit.
    if (downloaded + chunk.size() > bound.max_bytes) {
      outside_bound = true;
      failure =
          TtsError::download(fmt::format("{}: more than the {} bytes a release file may have", url, bound.max_bytes));
      return false;
    }
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(file.fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = TtsError::download(fmt::format("Write error: {}", errno_text(errno)));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    downloaded += chunk.size();
    const std::uint64_t mark = downloaded / kMiB;
    // Logs at steps of at least 10 MiB. After a line at 23 MiB the next comes at 33 or later.
    if (mark >= last_mark + 10) {
      last_mark = mark;
      if (total > 0) {
        lg().info("[tts] Downloading {}: {:.1f}/{:.1f} MB ({:.0f}%)", file_name, mib(downloaded), mib(total),
                  static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
      }
    }
    return true;
  };

  // a file that failed the size check is no use to anyone: it goes
  const auto discard = [&](Status why) -> Status {
    // Setting `refused` is what lets fetch() try again.
    refused = true;
    if (file.fd >= 0) {
      ::close(file.fd);
      file.fd = -1;
    }
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return why;
  };
  try {
    const http::Response head = client.get(url).stream(on_chunk, stop, on_head);
    (void)head;
  } catch (const http::Error& e) {
    // A sink that stops the transfer may surface as an exception, so its own reason goes before
    // the client's. The same test follows below for a transfer that returns normally.
    if (failure) return outside_bound ? discard(std::move(failure)) : failure;
    if (!answered) return TtsError::download(fmt::format("GET {}: {}", url, e.what()));
    return TtsError::download(fmt::format("Stream error: {}", e.what()));
  }
  if (failure) return outside_bound ? discard(std::move(failure)) : failure;
  // Without a failure, no open file means the head callback never ran.
  if (file.fd < 0) return TtsError::download(fmt::format("GET {}: no response", url));
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(file.fd) != 0) return TtsError::download(fmt::format("Flush error: {}", errno_text(errno)));
  ::close(file.fd);
  file.fd = -1;
  lg().info("[tts] Downloaded {:.1f} MB", mib(downloaded));
  // An empty body is reported on its own and leaves `refused` false, so fetch() does not repeat
  // it.
  if (downloaded == 0) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return TtsError::download(fmt::format("Downloaded 0 bytes from {}", url));
  }
  if (downloaded < bound.min_bytes) {
    return discard(TtsError::download(
        fmt::format("{}: {} bytes, fewer than the {} bytes a release file has", url, downloaded, bound.min_bytes)));
  }
  try {
    // The first step that touches `dest`: when anything above fails, a file already there stays as
    // it was.
    files::replace_synced(tmp, dest);
  } catch (const std::exception& e) {
    return TtsError::download(fmt::format("Rename tmp->dest: {}", e.what()));
  }
  return std::nullopt;
}

}  // namespace

Status download_file(const std::string& url, const fs::path& dest, SizeBound bound, std::stop_token stop) {
  bool refused = false;
  return download(url, dest, bound, std::move(stop), refused);
}

namespace {

// One file of the release, downloaded once more when the first answer
// failed the size check (a truncated or padded copy).
Status fetch(const std::string& url, const fs::path& dest, std::uint64_t expected_bytes, std::stop_token stop) {
  bool refused = false;
  Status failure = download(url, dest, size_bound(expected_bytes), stop, refused);
  // Only a size refusal is worth a second try. Network and disk errors, and a stop, go straight
  // back to the caller.
  if (!failure || !refused || stop.stop_requested()) return failure;
  lg().warn("[tts] {} failed its size check ({}) \u2014 downloading it once more", dest.filename().string(),
            failure->to_string());
  return download(url, dest, size_bound(expected_bytes), stop, refused);
}

}  // namespace

Result<std::pair<fs::path, fs::path>> ensure_models(const std::optional<fs::path>& dir, std::stop_token stop) {
  const fs::path folder = models_dir(dir);
  try {
    files::make_private_folder(folder);
  } catch (const std::system_error& e) {
    return TtsError::download(fmt::format("Cannot create models dir: {}", e.code().message()));
  }
  const fs::path model = folder / kModelFile;
  const fs::path voices = folder / kVoicesFile;

  // Two daemons sharing the folder would write the same temporary files:
  // the second waits here and then finds the files the first brought.
  Fd lock;
  // The lock lasts until this descriptor closes on return, so it covers both files. If the open
  // fails, the work goes on without a lock.
  lock.fd = ::open((folder / ".download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The wait looks at the stop between tries: a stop must not wait for the
  // other daemon's whole download.
  if (lock.fd >= 0) {
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // unlockable: go on as without the lock
      if (stop.stop_requested()) return stopped();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (stop.stop_requested()) return stopped();

  // Checked after the lock is held, since another process may have brought the file during the
  // wait.
  if (needs_download(model, expected_model_bytes())) {
    lg().info("[tts] Downloading ONNX model...");
    if (auto failure = fetch(model_url(), model, expected_model_bytes(), stop)) return std::move(*failure);
  } else {
    std::error_code size_ec;
    const auto size = fs::file_size(model, size_ec);
    lg().info("[tts] ONNX model cached ({:.1f} MB)", size_ec ? 0.0 : mib(size));
  }
  // A stop here keeps the finished model, so the next call can go on with the voices.
  if (stop.stop_requested()) return stopped();
  if (needs_download(voices, expected_voices_bytes())) {
    lg().info("[tts] Downloading voices file...");
    if (auto failure = fetch(voices_url(), voices, expected_voices_bytes(), stop)) return std::move(*failure);
  } else {
    lg().info("[tts] Voices file cached");
  }
  return std::pair{model, voices};
}

}  // namespace corvanta::tts::model_cache
