#include "deploy/upload_walk.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <system_error>

#include "corvanta/crypto/crypto.h"
#include "corvanta/text/utf8.h"
#include "deploy/deploy.h"

namespace corvanta::daemon::deploy {

namespace fs = std::filesystem;

fs::path choose_deploy_folder(const std::string& project_path, std::initializer_list<std::string_view> build_folders) {
  const fs::path project(project_path);
  std::error_code ec;
  if (project_path.empty() || !fs::is_directory(project, ec))
    throw DeployError(fmt::format("Project path does not exist: {}", project_path));
  for (std::string_view name : build_folders) {
    const fs::path candidate = project / name;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return project;
}

namespace {

// Whether `path` (made absolute and free of links) lies inside `root` (the same).
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::vector<UploadFile> walk_upload_files(const fs::path& deploy_folder, std::uint64_t max_bytes, LinkMode links) {
  struct Folder {
    fs::path path;
    std::string relative;  // "" for the deploy folder itself
  };
  std::vector<UploadFile> out;
  std::vector<Folder> stack{{deploy_folder, {}}};
  std::uint64_t total = 0;
  // what a followed link may reach, and the folders entered so far
  std::error_code ec;
  const fs::path root = links == LinkMode::follow_inside ? fs::canonical(deploy_folder, ec) : fs::path();
  if (ec) throw DeployError(fmt::format("Failed to read directory: {}", deploy_folder.string()));
  std::set<std::pair<dev_t, ino_t>> entered;
  const auto first_entry = [&](const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    return entered.emplace(st.st_dev, st.st_ino).second;
  };
  if (links == LinkMode::follow_inside) first_entry(deploy_folder);
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder.path, ec);
    if (ec) throw DeployError(fmt::format("Failed to read directory: {}", folder.path.string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      const std::string raw = entry.filename().string();
      if (raw.starts_with('.') || raw == "node_modules") continue;
      fs::file_status status = it->symlink_status(ec);
      if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
      if (fs::is_symlink(status)) {
        // a link out of the project would publish whatever it reaches
        if (links == LinkMode::skip) continue;
        const fs::path target = fs::canonical(entry, ec);
        if (ec || !lies_inside(target, root)) {
          ec.clear();
          continue;
        }
        status = fs::status(target, ec);
        if (ec) {
          ec.clear();
          continue;
        }
      }
      const std::string name = text::utf8_lossy(raw);
      const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (fs::is_directory(status)) {
        if (links == LinkMode::follow_inside && !first_entry(entry)) continue;
        stack.push_back({entry, relative});
      } else if (fs::is_regular_file(status)) {
        const std::uint64_t size = fs::file_size(entry, ec);
        if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
        total += size;
        // stop here: the rest of a huge tree need not be walked to know it is too big
        if (total > max_bytes)
          throw DeployError(fmt::format("Deploy folder too large: {} bytes (limit {})", total, max_bytes));
        out.push_back({relative, entry, size});
      }
    }
    if (ec) throw DeployError(fmt::format("{}: {}", folder.path.string(), ec.message()));
  }
  if (out.empty()) throw DeployError(fmt::format("No files found in deploy directory: {}", deploy_folder.string()));
  return out;
}

namespace {

// Reads a file in blocks, hashing what it reads.
class HashingReader {
 public:
  HashingReader(const UploadFile& file, std::string_view what) : file_(file), what_(what) {
    in_.open(file.local, std::ios::binary);
    if (!in_) fail();
  }

  // Up to `size` bytes; fewer only at the end of the file.
  std::size_t read(char* buffer, std::size_t size) {
    in_.read(buffer, static_cast<std::streamsize>(size));
    if (in_.bad()) fail();
    const auto n = static_cast<std::size_t>(in_.gcount());
    hash_.update(std::string_view(buffer, n));
    read_ += n;
    return n;
  }
  UploadDigest finish() { return {crypto::to_hex(hash_.finish()), read_}; }

 private:
  [[noreturn]] void fail() const { throw DeployError(fmt::format("{}: {}", what_, file_.local.string())); }

  const UploadFile& file_;
  std::string what_;
  std::ifstream in_;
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
