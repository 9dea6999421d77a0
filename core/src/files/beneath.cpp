/*
 * Opens, reads, writes, lists and removes files by paths relative to a root folder, with the
 * kernel refusing a lookup that would leave it. Paths are looked up by openat2 from the root's
 * descriptor; open_at adds a further try for names shown with U+FFFD and for absolute links that
 * lead back inside. Checks on type and place then look at the opened descriptor, not at the path
 * again, so a rename in between does not change what was checked. Writes and removals hold the
 * parent folder open and act on one name in it. Failures leave as BeneathError.
 */
#include "corvanta/files/beneath.h"
#include "corvanta/files/private.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/text/utf8_sequence.h"
#include "files/internal.h"

namespace corvanta::files {

namespace fs = std::filesystem;
using detail::Fd;

namespace {

// RESOLVE_BENEATH makes the kernel answer EXDEV when "..", an absolute path or an absolute link
// would leave the starting folder. RESOLVE_NO_MAGICLINKS refuses the links under /proc that jump
// straight to an open object without a path lookup.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
// what a link may chain through before the write gives up, as the kernel's own limit
constexpr int kMaxLinkHops = 40;

[[noreturn]] void fail(std::error_code code, std::string_view path, BeneathError::At at = BeneathError::At::path) {
  throw BeneathError(code, std::string(path), at);
}

// EXDEV is openat2's answer to a path that leaves the root, and ENOSYS that of a kernel without
// the call. Both get a code of their own here, so callers need not know how the lookup is done.
[[noreturn]] void fail_errno(int err, std::string_view path, BeneathError::At at = BeneathError::At::path) {
  if (err == EXDEV) fail(BeneathProblem::outside, path, at);
  if (err == ENOSYS) fail(BeneathProblem::unsupported, path, at);
  fail({err, std::generic_category()}, path, at);
}

// The root itself is "" in this code, but the kernel answers ENOENT to an empty path, so it is
// opened as ".".
std::string shown(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

// openat2 beneath `root`; -1 with errno set when it fails.
int open_beneath(int root, std::string_view rel, int flags, std::uint64_t resolve = kBeneath) {
  // Starts at zero because openat2, unlike openat, answers EINVAL to a mode given without O_CREAT
  // and to flags it does not know.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  const std::string path = shown(rel);
  // EAGAIN is retried while `attempt` is below 32, so a folder that is renamed without pause
  // cannot hold the call forever. EINTR is retried without a limit.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup of ".."; the kernel asks
    // for another try rather than risk a wrong answer
    if ((errno == EAGAIN && attempt < 32) || errno == EINTR) continue;
    return -1;
  }
}

// Where the kernel says the open file or folder `fd` lies.
std::optional<fs::path> real_of(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink adds no terminator, so the string is built from the length it returns. The kernel
  // gives the present place: a file renamed since it was opened shows its new name.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// The root may be "" or ".", and neither is carried into the result: join("", "a") and join(".",
// "a") give "a", while join("src", "a") and join("src/", "a") give "src/a".
std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The daemon's own folders, real paths; none that cannot be found.
std::vector<fs::path> daemon_folders() {
  std::vector<fs::path> out;
  for (auto folder : {&global_dir, &app_data_dir}) {
    try {
      std::error_code ec;
      // Links are resolved because check_allowed compares these folders with the real paths from
      // real_of. A folder that does not exist sets `ec` and is left out, and the loop goes on to
      // the other one.
      fs::path real = fs::canonical((*folder)(), ec);
      if (!ec) out.push_back(std::move(real));
    } catch (const std::exception&) {
      // no home folder known: nothing of the daemon lies in one
    }
  }
  return out;
}

// Whether the regular file with status `st` is one of the files directly in
// `folder` under another name (a hard link).
bool linked_from(const struct stat& st, const fs::path& folder) {
  // A hard link lies wherever its own name lies, so comparing paths cannot reveal it; the inode is
  // compared with those of the folder's entries instead.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  // fdopendir takes over the descriptor it is given and closedir closes it. The copy leaves `dir`
  // open for fstatat and for Fd to close.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (d == nullptr) return false;
  bool found = false;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > 4096) break;
    struct stat other {};
    if (::fstatat(dir.get(), e->d_name, &other, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An inode number is unique only within one device, so both are compared.
    if (S_ISREG(other.st_mode) && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// `name` as it is shown: each byte that starts no UTF-8 sequence as U+FFFD.
std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // A bad byte moves `i` by one only, so a valid sequence right behind it is still found: the
  // bytes "a", FF, "b" come out as "a", U+FFFD, "b".
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = text::utf8_sequence_length(name, i);
    if (len == 0) {
      out.append(text::kReplacementCharacter);
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

// A valid name may really contain U+FFFD and answers true as well. Callers therefore look for the
// name as given first, and turn to entry_shown_as only when that fails.
bool has_replacement(std::string_view s) { return s.find(text::kReplacementCharacter) != std::string_view::npos; }

// The entry of the folder `dir` that a name which is not UTF-8 is shown as:
// a tool given the name from a listing (U+FFFD in place of each bad byte)
// finds the file it names. Only when exactly one entry is shown so; nullopt
// when none is, or when several are (which one was meant cannot be told).
std::optional<std::string> entry_shown_as(int dir, std::string_view shown) {
  // Opened anew, as a dup would share its read position with `dir`; this listing starts at the
  // first entry.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  std::optional<std::string> found;
  bool several = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // An entry that literally has the shown name is not one with bad bytes, so it is passed over.
    // If two names differ only in their bad byte, FE and FF for example, both are shown alike,
    // `several` is set and neither is returned.
    if (name == shown || shown_name(name) != shown) continue;
    if (found) several = true;
    found = std::string(name);
  }
  ::closedir(d);
  if (several) return std::nullopt;
  return found;
}

}  // namespace

const std::error_category& beneath_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "corvanta.beneath"; }
    std::string message(int value) const override {
      switch (static_cast<BeneathProblem>(value)) {
        case BeneathProblem::outside: return "the path leads outside the folder";
        case BeneathProblem::unsupported:
          return "this kernel cannot open files beneath a folder (openat2, Linux 5.6 or later, is needed)";
        case BeneathProblem::no_file_name: return "the path names no file";
        case BeneathProblem::daemon_file: return "the file is one of the daemon's own";
        case BeneathProblem::refused_folder: return "the file lies in a folder that is not served";
        case BeneathProblem::is_link: return "a part of the path is a link";
      }
      return "unknown problem";
    }
  };
  // Error codes compare their categories by address, so there must be just one object for the
  // whole process.
  static const Category category;
  return category;
}

std::error_code make_error_code(BeneathProblem p) { return {static_cast<int>(p), beneath_category()}; }

// The base class is built first and copies `path` for its message; only then may the string be
// moved into path_.
BeneathError::BeneathError(std::error_code code, std::string path, At at)
    : std::system_error(code, path), path_(std::move(path)), at_(at) {}

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd(std::exchange(other.fd, -1)), status(other.status) {}

bool beneath_supported() {
  static const bool supported = [] {
    const int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    if (fd >= 0) ::close(fd);
    // Only ENOSYS speaks against the kernel. Another failure, such as a current folder that may
    // not be entered, says nothing about openat2 and counts as support. The answer is found once
    // and kept.
    return fd >= 0 || errno != ENOSYS;
  }();
  return supported;
}

// The place a write or a removal acts on. Calls given `dir` and `name` stay in that very folder
// even if its path is renamed or replaced meanwhile.
struct ProjectRoot::Parent {
  Fd dir;
  std::string folder;  // relative to the root, "" for the root itself
  std::string name;
};

ProjectRoot::ProjectRoot(int fd, fs::path path, fs::path real)
    : fd_(fd), path_(std::move(path)), real_(std::move(real)) {}

ProjectRoot::ProjectRoot(const fs::path& root) : path_(root) {
  // O_PATH needs no right to read the folder and is enough as a starting point for lookups.
  // Listing or syncing needs another open, as the methods below do. Links in the root's own path
  // are followed.
  fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fail_errno(errno, root.string());
  // A constructor that throws gets no destructor call, so the descriptor is closed by hand before
  // fail().
  if (!beneath_supported()) {
    ::close(fd_);
    fd_ = -1;
    fail(BeneathProblem::unsupported, root.string());
  }
  auto real = real_of(fd_);
  // If /proc gives no answer, the path made absolute serves, with any links in it unresolved.
  real_ = real ? std::move(*real) : fs::absolute(root).lexically_normal();
}

ProjectRoot::~ProjectRoot() {
  if (fd_ >= 0) ::close(fd_);
}

ProjectRoot::ProjectRoot(ProjectRoot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      real_(std::move(other.real_)),
      refused_(std::move(other.refused_)) {}

// The folder becomes a root of its own. Unlike open_at, this refuses links in the path altogether,
// even those that stay inside; the kernel reports them as ELOOP.
ProjectRoot ProjectRoot::open_folder(std::string_view rel) const {
  const int fd = open_beneath(fd_, rel, O_PATH | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS);
  if (fd < 0) {
    if (errno == ELOOP) fail(BeneathProblem::is_link, rel);
    fail_errno(errno, rel);
  }
  auto real = real_of(fd);
  return ProjectRoot(fd, path_ / fs::path(rel), real ? *real : real_ / fs::path(rel));
}

ProjectRoot ProjectRoot::make_folder(std::string_view rel) const {
  try {
    return open_folder(rel);
  } catch (const BeneathError& e) {
    // Only a missing folder leads on to creating it; a link or a file in the way is thrown as it
    // is. The open after create_folders applies the rule against links once more, since
    // create_folders follows links inside the root.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  create_folders(rel);
  return open_folder(rel);
}

ProjectRoot make_private_folder(const ProjectRoot& root, std::string_view rel) {
  // For "a/b/" this leaves "a/b", so the name is "b" and the parent "a". For "" or "/" the search
  // finds nothing, npos + 1 wraps to 0 and the result is empty, which leaves nothing to make.
  const std::string_view trimmed = rel.substr(0, rel.find_last_not_of('/') + 1);
  const auto slash = trimmed.rfind('/');
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (!name.empty() && name != "." && name != "..") {
    // the last component made 0700 at once, in its parent opened beneath
    const auto made = [&](int parent) {
      // EEXIST is no failure: a folder already there may have a wider mode, which the fchmod below
      // narrows.
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(errno, rel);
    };
    if (slash == std::string_view::npos) {
      made(root.fd());
    } else {
      // The root returned by make_folder lives to the end of this statement, so its descriptor is
      // still open while `made` runs. Parents created on the way get the ordinary mode, not 0700.
      made(root.make_folder(trimmed.substr(0, slash)).fd());
    }
  }
  ProjectRoot folder = root.open_folder(rel);
  // through a descriptor of the folder opened beneath: the folder looked at
  // is the folder changed, whatever was put in its place since
  const Fd dir(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) fail_errno(errno, rel);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) fail_errno(errno, rel);
  // Changed only if group or others have a permission. 0755 becomes 0700, and 02750 becomes 02700
  // because the special bits are kept; 0500 has nothing in 077 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), (st.st_mode & 07700) | 0700) != 0) fail_errno(errno, rel);
  return folder;
}

// Rewrites the path so that an absolute link is replaced by the place inside the root that it
// names. With root /p and a link /p/a to /p/lib, "a/x" becomes "lib/x". Each replacement starts
// again from the top, since the new path may hold further links, until the hop limit. A path
// without such a link comes back unchanged; nullopt means that a part could not be opened or a
// link leads outside.
std::optional<std::string> ProjectRoot::inside_form(std::string_view rel) const {
  std::string path(rel);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string prefix;
    std::optional<std::string> next;
    std::size_t pos = 0;
    while (pos <= path.size() && !next) {
      const auto slash = path.find('/', pos);
      const std::size_t end = slash == std::string::npos ? path.size() : slash;
      const std::string part = path.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      const std::string candidate = join(prefix, part);
      if (part != "." && part != "..") {
        // O_PATH with O_NOFOLLOW opens the link itself, so fstat sees its type and readlinkat with
        // an empty path reads its target.
        const Fd fd(open_beneath(fd_, candidate, O_PATH | O_NOFOLLOW));
        if (!fd.valid()) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
          std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
          const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
          if (n < 0) return std::nullopt;
          target.resize(static_cast<std::size_t>(n));
          // A relative link stays in the path, as the kernel follows it beneath the root by
          // itself.
          if (target.starts_with('/')) {
            // an absolute link to a place inside, as the path it names there
            std::optional<std::string> inside = relative(target);
            if (!inside) return std::nullopt;
            // After the last part `pos` is one past the end, and nothing is left to append. For
            // "a/x" with the link at "a", `pos` is 2 and "x" is joined on.
            next = pos > path.size() ? *inside : join(*inside, path.substr(pos));
            break;
          }
        }
      }
      prefix = candidate;
    }
    if (!next) return path;
    path = std::move(*next);
  }
  return std::nullopt;
}

// Goes from left to right, since a folder can be listed for its true names only once the parts
// before it have been replaced. nullopt means that nothing needed replacing or that no single
// entry fitted.
std::optional<std::string> ProjectRoot::named_form(std::string_view rel) const {
  std::string done;
  bool changed = false;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const auto slash = rel.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string part(rel.substr(pos, end - pos));
    pos = end + 1;
    if (has_replacement(part)) {
      const std::string candidate = join(done, part);
      // A name that exists as given is kept, and with O_NOFOLLOW that holds for a link whose
      // target is missing.
      const Fd here(open_beneath(fd_, candidate, O_PATH | O_NOFOLLOW));
      if (!here.valid()) {
        const Fd folder(open_beneath(fd_, shown(done), O_RDONLY | O_DIRECTORY));
        if (!folder.valid()) return std::nullopt;
        std::optional<std::string> named = entry_shown_as(folder.get(), part);
        if (!named) return std::nullopt;
        part = std::move(*named);
        changed = true;
      }
    }
    done = join(done, part);
    if (slash == std::string_view::npos) break;
  }
  if (!changed) return std::nullopt;
  return done;
}

// Returns -1 with errno set and does not throw, so that each caller can decide what an error
// means; status(), for one, takes ENOENT as an answer. The true name is looked for before links
// are rewritten, as inside_form has to open the real parts.
int ProjectRoot::open_at(std::string_view rel, int flags) const {
  int fd = open_beneath(fd_, rel, flags);
  std::optional<std::string> named;
  if (fd < 0 && errno == ENOENT && has_replacement(rel)) {
    // a name that is not UTF-8, given as it was shown
    named = named_form(rel);
    if (!named) {
      // The calls inside named_form leave an errno of their own; the caller is to see the first
      // failure.
      errno = ENOENT;
      return -1;
    }
    fd = open_beneath(fd_, *named, flags);
    // `rel` now points into `named`, which is declared outside this block so that it outlives the
    // later uses.
    rel = *named;
  }
  if (fd >= 0 || errno != EXDEV) return fd;
  // the kernel refuses every absolute link; one that names a place inside
  // the root is followed as the path it names, opened beneath again
  const std::optional<std::string> inside = inside_form(rel);
  // An unchanged path would only meet the same refusal again.
  if (!inside || *inside == rel) {
    errno = EXDEV;
    return -1;
  }
  return open_beneath(fd_, *inside, flags);
}

void ProjectRoot::refuse_folder(std::string_view rel) {
  // The real path is stored because check_allowed compares real paths, so a link to the folder is
  // caught too. A folder that cannot be opened, for example one not made yet, is stored by its
  // normalised path.
  const int fd = open_at(rel, O_PATH);
  std::optional<fs::path> real;
  if (fd >= 0) {
    real = real_of(fd);
    ::close(fd);
  }
  refused_.push_back(real ? *real : (real_ / fs::path(rel)).lexically_normal());
}

// Works on text alone and leaves it to the later open to enforce the root. The root counts both as
// it was given and by its real path: given as /w/link and lying at /w/proj, it turns "/w/link/a"
// and "/w/proj/a" into "a". The root itself gives "", and a relative path is returned untouched.
std::optional<std::string> ProjectRoot::relative(std::string_view path) const {
  if (!path.starts_with('/')) return std::string(path);
  const fs::path asked = fs::path(path).lexically_normal();
  for (const fs::path& base : {fs::absolute(path_).lexically_normal(), real_}) {
    if (!is_within(asked, base)) continue;
    const fs::path rel = asked.lexically_relative(base);
    return rel == "." ? std::string() : rel.string();
  }
  return std::nullopt;
}

// Judges by where the opened descriptor lies, so a path that went through a link is measured by
// its end, not by its spelling.
void ProjectRoot::check_allowed(int fd, std::string_view rel, BeneathError::At at) const {
  const std::optional<fs::path> real = real_of(fd);
  // a file that cannot be placed cannot be shown to lie anywhere safe
  if (!real) fail(BeneathProblem::refused_folder, rel, at);
  for (const fs::path& folder : refused_) {
    if (is_within(*real, folder)) fail(BeneathProblem::refused_folder, rel, at);
  }
  struct stat st {};
  const bool checked = ::fstat(fd, &st) == 0;
  for (const fs::path& folder : daemon_folders()) {
    // a project kept inside the daemon's folder may use its own files
    if (is_within(real_, folder)) continue;
    if (is_within(*real, folder)) fail(BeneathProblem::daemon_file, rel, at);
    if (checked && S_ISREG(st.st_mode) && st.st_nlink > 1 && linked_from(st, folder))
      fail(BeneathProblem::daemon_file, rel, at);
  }
}

OpenedFile ProjectRoot::open_regular(std::string_view rel) const {
  OpenedFile file;
  // O_NONBLOCK: a FIFO without a writer opens at once instead of waiting
  file.fd = open_at(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) fail_errno(errno, rel);
  // `file` owns the descriptor already, so a throw from here on closes it. The type is checked
  // because a read-only open succeeds on folders and devices too.
  if (::fstat(file.fd, &file.status) != 0) fail_errno(errno, rel);
  if (S_ISDIR(file.status.st_mode)) fail_errno(EISDIR, rel);
  if (!S_ISREG(file.status.st_mode)) fail(ReadError::not_regular_file, rel);
  check_allowed(file.fd, rel, BeneathError::At::path);
  return file;
}

std::string read_opened(const OpenedFile& file, std::string_view rel, std::size_t max_bytes) {
  try {
    return detail::read_open(file.fd, file.status, shown(rel), max_bytes);
  } catch (const std::system_error& e) {
    // Keeps the code but names the relative path, so callers have one exception type to handle.
    fail(e.code(), rel);
  }
}

std::string ProjectRoot::read(std::string_view rel, std::size_t max_bytes) const {
  return read_opened(open_regular(rel), rel, max_bytes);
}

FileHead ProjectRoot::read_head(std::string_view rel, std::size_t max_bytes) const {
  const OpenedFile file = open_regular(rel);
  FileHead out;
  // The size of the whole file as it was at the open, not of the part read.
  out.size = static_cast<std::uintmax_t>(file.status.st_size);
  try {
    out.content = detail::read_open_head(file.fd, out.size, shown(rel), max_bytes);
  } catch (const std::system_error& e) {
    fail(e.code(), rel);
  }
  return out;
}

// A missing file is an answer here, while other failures throw. Links are followed, so the status
// is the target's, and a link whose target is missing reads as nullopt. O_PATH needs no right to
// read the file.
std::optional<struct stat> ProjectRoot::status(std::string_view rel) const {
  const Fd fd(open_at(rel, O_PATH));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno(errno, rel);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno(errno, rel);
  return st;
}

// Gives the path with its links resolved: with "a" linking to "lib", "a/x" becomes "lib/x", and
// the root itself becomes "". If the real place is unknown or not under real_, `rel` comes back as
// given.
std::string ProjectRoot::resolved(std::string_view rel) const {
  std::optional<fs::path> real;
  // Looks eight times at most, so a file whose real name ends in " (deleted)" does not keep it
  // going.
  for (int look = 0;; ++look) {
    const Fd fd(open_at(rel, O_PATH));
    if (!fd.valid()) fail_errno(errno, rel);
    real = real_of(fd.get());
    // replaced between the open and the look (an atomic write renames over
    // it): the old file then reads "<path> (deleted)"; the name has the new
    // one by now, so look again
    if (!real || !real->native().ends_with(" (deleted)") || look == 7) break;
  }
  if (!real || !is_within(*real, real_)) return std::string(rel);
  const fs::path inside = real->lexically_relative(real_);
  return inside == "." ? std::string() : inside.generic_string();
}

// "src/a.txt" gives the folder "src" and the name "a.txt"; "a.txt" alone gives the folder "", the
// root.
ProjectRoot::Parent ProjectRoot::open_parent(std::string_view rel) const {
  const auto slash = rel.rfind('/');
  Parent p;
  p.folder = slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
  p.name = slash == std::string_view::npos ? std::string(rel) : std::string(rel.substr(slash + 1));
  // The name later goes to calls such as renameat and unlinkat, which do not have openat2's guard.
  // It must be one plain component, as ".." would step out of the folder just opened.
  if (p.name.empty() || p.name == "." || p.name == "..") fail(BeneathProblem::no_file_name, rel);
  if (slash == 0) fail(BeneathProblem::outside, rel);  // "/name": absolute
  p.dir = Fd(open_at(p.folder, O_RDONLY | O_DIRECTORY));
  // At::parent lets the caller tell a missing folder from a missing file.
  if (!p.dir.valid()) fail_errno(errno, shown(p.folder), BeneathError::At::parent);
  check_allowed(p.dir.get(), shown(p.folder), BeneathError::At::parent);
  struct stat st {};
  // If no single entry fits, the name stays as given, and a write creates it with U+FFFD in it.
  if (has_replacement(p.name) && ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // the file a listing showed with U+FFFD for its bad bytes
    if (std::optional<std::string> named = entry_shown_as(p.dir.get(), p.name)) p.name = std::move(*named);
  }
  return p;
}

// The content goes to a temporary file in the same folder, which is then renamed over the target,
// so a reader finds either the old file or the whole new one. A link in the last place is followed
// by hand, because the rename would replace the link itself. A link that leads to itself uses up
// the hops and ends as ELOOP.
void ProjectRoot::write(std::string_view rel, std::string_view content, std::optional<mode_t> mode) const {
  try {
    detail::refuse_unreadable_size(path_ / fs::path(rel), content.size());
  } catch (const std::system_error& e) {
    fail(e.code(), rel);
  }
  std::string current(rel);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    Parent p = open_parent(current);
    struct stat st {};
    std::optional<mode_t> existing;
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // the link's target is written, wherever inside it leads: its text is
        // taken from the link's own folder, and opening that folder beneath
        // the root refuses a target outside
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlinkat(p.dir.get(), p.name.c_str(), target.data(), target.size());
        if (n < 0) fail_errno(errno, current);
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) {
          std::optional<std::string> inside = relative(target);
          if (!inside) fail(BeneathProblem::outside, rel);
          current = std::move(*inside);
        } else {
          // A link "a/l" to "../b.txt" gives "a/../b.txt", and the next pass opens "a/.." beneath
          // the root.
          current = join(p.folder, target);
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) fail_errno(EISDIR, current);
      if (!S_ISREG(st.st_mode)) fail(ReadError::not_regular_file, current);
      existing = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      fail_errno(errno, current);
    }
    const fs::path shown_path = path_ / fs::path(current);
    try {
      detail::remove_stale_temporaries_at(p.dir.get(), p.name);
      // A mode passed in wins over that of the file being replaced, and a new file asks for 0666.
      detail::TempFile temp = detail::create_temp(p.dir.get(), shown_path.parent_path(), shown_path,
                                                  mode.value_or(existing.value_or(0666)));
      detail::write_all(temp.fd(), content, shown_path);
      // the creation mask took bits away from the file's own
      if (existing && !mode && ::fchmod(temp.fd(), *existing) != 0)
        detail::fail(errno, shown_path, "cannot keep the file's mode");
      // Synced before the rename: otherwise the name could, after a crash, stand for a file whose
      // content never reached the disk.
      if (::fsync(temp.fd()) != 0) detail::fail(errno, shown_path, "cannot sync temporary file");
      if (::renameat(p.dir.get(), temp.at().c_str(), p.dir.get(), p.name.c_str()) != 0)
        detail::fail(errno, shown_path, "cannot replace file");
      temp.renamed();
      // The rename is a change to the folder, which the sync of the file does not cover.
      detail::sync_folder_fd(p.dir.get(), shown_path);
    } catch (const BeneathError&) {
      // BeneathError is a system_error too; caught first, it keeps its own path and At.
      throw;
    } catch (const std::system_error& e) {
      fail(e.code(), current);
    }
    return;
  }
  fail_errno(ELOOP, rel);
}

// For "a/b/c" it opens "a", "a/b" and "a/b/c" in turn and makes those that are missing. Each is
// opened by its whole path from the root, so each step passes the kernel's check again.
void ProjectRoot::create_folders(std::string_view rel) const {
  std::string done;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const auto slash = rel.find('/', pos);
    const std::string_view part =
        rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    const std::string next = join(done, part);
    Fd fd(open_at(next, O_PATH | O_DIRECTORY));
    // ".." is never created; if it cannot be opened, that is an error.
    if (!fd.valid() && errno == ENOENT && part != "..") {
      const Fd parent(open_at(done, O_RDONLY | O_DIRECTORY));
      if (!parent.valid()) fail_errno(errno, shown(done), BeneathError::At::parent);
      check_allowed(parent.get(), shown(done), BeneathError::At::parent);
      if (::mkdirat(parent.get(), std::string(part).c_str(), 0777) == 0) {
        // the mode the user's mask gives, not a tighter one of the process's
        if (const std::optional<mode_t> mask = user_creation_mask()) {
          // mkdirat's mode passes through the process's mask, which can only take bits away. The
          // fchmod sets the result outright: with a user mask of 022 it is 0755.
          const Fd made(open_at(next, O_RDONLY | O_DIRECTORY));
          if (!made.valid() || ::fchmod(made.get(), 0777 & ~*mask) != 0) fail_errno(errno, next);
        }
      } else if (errno != EEXIST) {
        // EEXIST means that another process was quicker or that something else has the name; the
        // open that follows tells which.
        fail_errno(errno, next);
      }
      fd = Fd(open_at(next, O_PATH | O_DIRECTORY));
    }
    if (!fd.valid()) fail_errno(errno, next);
    done = next;
  }
}

// Removes the name itself, so a link goes and its target stays, and a folder is refused. false
// means that no such file exists, while a missing parent folder throws from open_parent.
bool ProjectRoot::remove(std::string_view rel) const {
  const Parent p = open_parent(rel);
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0) {
    detail::sync_folder_fd(p.dir.get(), path_ / fs::path(rel));
    return true;
  }
  if (errno == ENOENT) return false;
  fail_errno(errno, rel);
}

std::vector<BeneathEntry> ProjectRoot::list(std::string_view rel, std::size_t max_entries) const {
  const Fd dir(open_at(rel, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) fail_errno(errno, rel);
  check_allowed(dir.get(), rel, BeneathError::At::path);
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (d == nullptr) fail_errno(errno, rel);
  std::vector<BeneathEntry> out;
  while (const dirent* e = ::readdir(d)) {
    // The entries come in the file system's own order, so the limit cuts off an arbitrary rest.
    // "." and ".." do not count towards it.
    if (out.size() >= max_entries) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    BeneathEntry entry{std::string(name), e->d_type == DT_DIR, e->d_type == DT_REG, e->d_type == DT_LNK};
    // Some file systems give no type while listing. The entry itself is then examined for being a
    // link, and the open below finds the rest.
    if (e->d_type == DT_UNKNOWN) {
      struct stat own {};
      entry.is_link = ::fstatat(dir.get(), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    }
    // A link that is broken or leads outside stays in the list, with is_link set and the other two
    // flags false.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // a link counts as a folder or a file only when it leads to one inside
      const Fd target(open_at(join(rel, name), O_PATH));
      struct stat st {};
      const bool found = target.valid() && ::fstat(target.get(), &st) == 0;
      entry.is_directory = found && S_ISDIR(st.st_mode);
      entry.is_file = found && S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

}  // namespace corvanta::files
