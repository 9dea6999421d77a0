#include "deploy/upload_walk.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/walk.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "deploy/deploy.h"

namespace corvanta::daemon::deploy {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy"); }

}  // namespace

DeployFolder choose_deploy_folder(const std::string& project_path,
                                  std::initializer_list<std::string_view> build_folders) {
  const auto missing = [&] { return DeployError(fmt::format("Project path does not exist: {}", project_path)); };
  if (project_path.empty()) throw missing();
  std::optional<files::ProjectRoot> project;
  try {
    project.emplace(fs::path(project_path));
  } catch (const std::system_error&) {
    throw missing();
  }
  for (std::string_view name : build_folders) {
    // looked up beneath the project: a build folder that is a link out of
    // it (dist -> ../elsewhere) is no build folder of this project
    try {
      const std::optional<struct stat> st = project->status(name);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      auto folder = std::make_shared<files::ProjectRoot>(project->open_folder(project->resolved(name)));
      return {project->path() / std::string(name), std::move(folder)};
    } catch (const std::system_error&) {
      continue;
    }
  }
  const fs::path path = project->path();
  return {path, std::make_shared<files::ProjectRoot>(std::move(*project))};
}

std::vector<UploadFile> walk_upload_files(const DeployFolder& folder, std::uint64_t max_bytes, LinkMode links) {
  std::vector<UploadFile> out;
  std::uint64_t total = 0;
  files::WalkOptions options;
  // a link is entered only when it stays inside the deploy folder, each
  // folder once; links are never entered at all otherwise
  options.follow_inside_links = links == LinkMode::follow_inside;
  const files::ProjectRoot& root = *folder.root;
  files::WalkEnd end;
  try {
    end = files::walk_beneath(root, "", options, [&](const files::WalkItem& item) {
      if (item.name.starts_with('.') || item.name == "node_modules") return files::WalkStep::skip;
      if (item.is_link && links == LinkMode::skip) return files::WalkStep::skip;
      if (item.is_directory || !item.is_file) return files::WalkStep::go_on;
      std::uint64_t size = 0;
      try {
        // opened as the upload will open it: what the folder refuses (the
        // daemon's own files under another name) is left out here already,
        // and the upload opens it again beneath the folder when it reads
        size = static_cast<std::uint64_t>(root.open_regular(item.relative).status.st_size);
      } catch (const files::BeneathError& e) {
        if (e.code() == files::BeneathProblem::daemon_file)
          lg().warn("Left out of the upload: {}: {}", text::utf8_lossy(item.relative), e.code().message());
        return files::WalkStep::go_on;  // gone, or a link that leads out by now
      } catch (const std::system_error&) {
        return files::WalkStep::go_on;
      }
      total += size;
      // stop here: the rest of a huge tree need not be walked to know it is too big
      if (total > max_bytes)
        throw DeployError(fmt::format("Deploy folder too large: {} bytes (limit {})", total, max_bytes));
      out.push_back({text::utf8_lossy(item.relative), folder.path / item.relative, size, folder.root, item.relative});
      return files::WalkStep::go_on;
    });
  } catch (const files::BeneathError&) {
    throw DeployError(fmt::format("Failed to read directory: {}", folder.path.string()));
  }
  if (end == files::WalkEnd::too_deep || end == files::WalkEnd::too_many || end == files::WalkEnd::too_long)
    throw DeployError(fmt::format("Deploy folder too large to walk: {} ({})", folder.path.string(),
                                  end == files::WalkEnd::too_deep   ? "folders nested too deep"
                                  : end == files::WalkEnd::too_many ? "too many entries"
                                                                    : "the walk took too long"));
  // each folder's files before its sub-folders'
  const auto parent = [](const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const UploadFile& a, const UploadFile& b) { return parent(a.beneath) < parent(b.beneath); });
  if (out.empty()) throw DeployError(fmt::format("No files found in deploy directory: {}", folder.path.string()));
  return out;
}

std::vector<UploadFile> walk_upload_files(const fs::path& deploy_folder, std::uint64_t max_bytes, LinkMode links) {
  std::shared_ptr<files::ProjectRoot> root;
  try {
    root = std::make_shared<files::ProjectRoot>(deploy_folder);
  } catch (const std::system_error&) {
    throw DeployError(fmt::format("Failed to read directory: {}", deploy_folder.string()));
  }
  return walk_upload_files(DeployFolder{deploy_folder, std::move(root)}, max_bytes, links);
}

namespace {

// Reads a file in blocks, hashing what it reads. The file is opened beneath
// the deploy folder by the name the walk listed, when the read begins: a
// link put in its place since then leads nowhere outside, and the daemon's
// own files are refused under any name.
class HashingReader {
 public:
  HashingReader(const UploadFile& file, std::string_view what) : file_(file), what_(what), opened_(open(file, what)) {}

  // Up to `size` bytes; fewer only at the end of the file.
  std::size_t read(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(opened_.fd, buffer + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(file_, what_);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    hash_.update(std::string_view(buffer, got));
    read_ += got;
    return got;
  }
  UploadDigest finish() { return {crypto::to_hex(hash_.finish()), read_}; }

 private:
  [[noreturn]] static void fail(const UploadFile& file, std::string_view what) {
    throw DeployError(fmt::format("{}: {}", what, file.local.string()));
  }
  static files::OpenedFile open(const UploadFile& file, std::string_view what) {
    try {
      if (!file.root) fail(file, what);
      return file.root->open_regular(file.beneath);
    } catch (const std::system_error&) {
      fail(file, what);
    }
  }

  const UploadFile& file_;
  std::string what_;
  files::OpenedFile opened_;
  crypto::Sha256 hash_;
  std::uint64_t read_ = 0;
};

constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

UploadDigest digest_upload_file(const UploadFile& file, std::string_view what) {
  HashingReader reader(file, what);
  std::string block(kReadBlock, '\0');
  while (reader.read(block.data(), block.size()) == block.size()) {
  }
  return reader.finish();
}

struct UploadFileReader::State {
  State(const UploadFile& f, UploadDigest d, std::string_view what)
      : file(f), digest(std::move(d)), reader(file, what) {}
  UploadFile file;
  UploadDigest digest;
  HashingReader reader;
  std::uint64_t given = 0;
  bool checked = false;
};

UploadFileReader::UploadFileReader(const UploadFile& file, UploadDigest digest, std::string_view what)
    : state_(std::make_unique<State>(file, std::move(digest), what)) {}
UploadFileReader::~UploadFileReader() = default;
UploadFileReader::UploadFileReader(UploadFileReader&&) noexcept = default;
UploadFileReader& UploadFileReader::operator=(UploadFileReader&&) noexcept = default;

std::size_t UploadFileReader::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (s.checked || size == 0) return 0;
  auto changed = [&] { return DeployError(fmt::format("File changed during upload: {}", s.file.local.string())); };
  // never past the digested length: one byte more tells that it grew
  const std::uint64_t left = s.digest.size - s.given;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  const std::size_t n = want == 0 ? 0 : s.reader.read(buffer, want);
  s.given += n;
  if (n < want) throw changed();  // shorter than it was
  // checked with the last block: a transfer asks no more once it has the
  // announced length
  if (s.given == s.digest.size) {
    char extra = 0;
    if (s.reader.read(&extra, 1) != 0 || s.reader.finish().sha256_hex != s.digest.sha256_hex) throw changed();
    s.checked = true;
  }
  return n;
}

http::BodySource upload_body(const UploadFile& file, UploadDigest digest, std::string_view what) {
  const std::uint64_t length = digest.size;
  auto reader = std::make_shared<UploadFileReader>(file, std::move(digest), what);
  return {length, [reader](char* buffer, std::size_t size) { return reader->read(buffer, size); }};
}

}  // namespace corvanta::daemon::deploy
