#include "handlers/git/step.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "corvanta/crypto/crypto.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;

namespace {

struct Ran {
  std::optional<process::Result> result;
  std::string start_error;
  bool needs_trust = false;
};

Ran run_program(const GitContext& ctx, const git_runner::Repository& repo, std::string_view program,
                std::vector<std::string> args) {
  Ran ran;
  const bool gh = program == "gh";
  git_runner::RunOptions options;
  options.time_limit = gh ? ctx.gh_limit : ctx.git_limit;
  // the paths a client names are paths, never patterns or ":(magic)" (a
  // file may be called "*.txt"); the runner's own look at what a change
  // touches reads them the same way
  options.literal_pathspecs = !gh;
  options.github_tokens = gh;
  try {
    ran.result = gh ? repo.gh(std::move(args), options) : repo.git(std::move(args), options);
  } catch (const git_runner::ChangeNeedsTrust& e) {
    ran.start_error = e.what();
    ran.needs_trust = true;
  } catch (const process::Error& e) {
    ran.start_error = e.what();
  }
  return ran;
}

Ran run_program(const GitContext& ctx, const fs::path& dir, std::string_view program, std::vector<std::string> args) {
  // an empty folder would run git in the daemon's own working folder
  if (dir.empty()) {
    Ran ran;
    ran.start_error = "working folder not found: (empty path)";
    return ran;
  }
  try {
    return run_program(ctx, *git_runner::Repository::open(dir), program, std::move(args));
  } catch (const process::Error& e) {
    Ran ran;
    ran.start_error = e.what();
    return ran;
  }
}

StepResult judged(const GitContext& ctx, const Step& step, Ran ran) {
  StepResult out;
  if (ran.needs_trust) {
    // the runner's words, as they are: they say what to do
    out.error = std::move(ran.start_error);
    out.needs_trust = true;
  } else if (!ran.result) {
    out.error = fmt::format(fmt::runtime(step.cannot_start), ran.start_error);
  } else if (ran.result->timed_out) {
    const auto limit = step.program == "gh" ? ctx.gh_limit : ctx.git_limit;
    out.error = fmt::format(fmt::runtime(step.exit_failure), fmt::format("timed out after {} s", limit.count()));
  } else if (!ran.result->status.success()) {
    out.error = fmt::format(fmt::runtime(step.exit_failure), text::utf8_lossy(ran.result->err));
  } else {
    out.ok = true;
    out.out = std::move(ran.result->out);
  }
  return out;
}

std::optional<std::string> lenient(Ran ran) {
  if (!ran.result || ran.result->timed_out || !ran.result->status.success()) return std::nullopt;
  return std::move(ran.result->out);
}

}  // namespace

StepResult run_strict(const GitContext& ctx, const fs::path& dir, const Step& step, std::vector<std::string> args) {
  return judged(ctx, step, run_program(ctx, dir, step.program, std::move(args)));
}

StepResult run_strict(const GitContext& ctx, const git_runner::Repository& repo, const Step& step,
                      std::vector<std::string> args) {
  return judged(ctx, step, run_program(ctx, repo, step.program, std::move(args)));
}

std::optional<std::string> change_refusal(const fs::path& dir, std::vector<std::string> args) {
  if (dir.empty()) return std::nullopt;
  git_runner::RunOptions options;
  options.literal_pathspecs = true;
  return git_runner::Repository::open(dir)->refusal_of(std::move(args), options);
}

std::optional<std::string> run_lenient(const GitContext& ctx, const fs::path& dir, std::vector<std::string> args) {
  return lenient(run_program(ctx, dir, "git", std::move(args)));
}

std::optional<std::string> run_lenient(const GitContext& ctx, const git_runner::Repository& repo,
                                       std::vector<std::string> args) {
  return lenient(run_program(ctx, repo, "git", std::move(args)));
}

// A copy of the index beside it, so that putting it back is a rename on
// one disk. The repository is outside input: the index's folder is held
// open from the start of the change, and every step is taken beneath it,
// so a git dir swapped for a link meanwhile leads none of them into
// another repository. The index is read only when it is a regular file,
// never through a link, and the copy is a new file of a name no one could
// plant (made exclusively), so no link leads the copy out.
class Change::KeptIndex {
 public:
  explicit KeptIndex(const fs::path& index) : name_(index.filename().string()) {
    dir_ = ::open(index.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 || name_.empty()) return;
    struct stat st {};
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return;
      had_index_ = false;
      kept_ = true;
      return;
    }
    kept_ = keep_copy();
  }
  ~KeptIndex() {
    if (!copy_.empty()) ::unlinkat(dir_, copy_.c_str(), 0);
    if (dir_ >= 0) ::close(dir_);
  }
  KeptIndex(const KeptIndex&) = delete;
  KeptIndex& operator=(const KeptIndex&) = delete;
  // Under git's own lock, as every writer of the index takes it: while
  // another git holds index.lock its index is not ours to replace.
  bool restore() {
    if (!kept_ || (had_index_ && copy_.empty())) return false;
    const std::string lock = name_ + ".lock";
    const int fd = ::openat(dir_, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    if (!had_index_) {
      const bool removed = ::unlinkat(dir_, name_.c_str(), 0) == 0 || errno == ENOENT;
      ::unlinkat(dir_, lock.c_str(), 0);
      return removed;
    }
    // the copy takes the lock's place, and the lock becomes the index, as
    // git commits a locked index
    if (::renameat(dir_, copy_.c_str(), dir_, lock.c_str()) != 0) {
      ::unlinkat(dir_, lock.c_str(), 0);
      return false;
    }
    copy_.clear();
    if (::renameat(dir_, lock.c_str(), dir_, name_.c_str()) != 0) {
      ::unlinkat(dir_, lock.c_str(), 0);
      return false;
    }
    return true;
  }

 private:
  bool keep_copy() {
    const int in = ::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      return false;
    }
    int out = -1;
    for (int attempt = 0; out < 0 && attempt < 8; ++attempt) {
      std::string name = name_ + ".corvanta-kept-";
      for (const char c : crypto::random_bytes(6)) name += fmt::format("{:02x}", static_cast<unsigned char>(c));
      out = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out >= 0)
        copy_ = std::move(name);
      else if (errno != EEXIST)
        break;
    }
    if (out < 0) {
      ::close(in);
      return false;
    }
    bool ok = ::fchmod(out, st.st_mode & 0777) == 0;
    char buf[64 * 1024];
    while (ok) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno != EINTR) ok = false;
        if (w > 0) done += w;
      }
    }
    ::close(in);
    // the copy keeps the index's times: git trusts an entry's stat data
    // only when it is older than the index file, and a put-back index
    // newer than the files it lists would have git take a file changed in
    // the same second as unchanged
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && ::futimens(out, times) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    return ok;
  }

  int dir_ = -1;
  std::string name_, copy_;
  bool had_index_ = true;
  bool kept_ = false;
};

Change::Change(const GitContext& ctx, std::shared_ptr<const git_runner::Repository> repo)
    : ctx_(ctx), repo_(std::move(repo)) {
  head_ = head_now();
  auto path = read({"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!path) return;
  while (!path->empty() && (path->back() == '\n' || path->back() == '\r')) path->pop_back();
  if (!path->empty()) index_ = std::make_unique<KeptIndex>(*path);
}

Change::~Change() = default;

const fs::path& Change::folder() const { return repo_->folder(); }

StepResult Change::run(const Step& step, std::vector<std::string> args) const {
  return run_strict(ctx_, *repo_, step, std::move(args));
}

std::optional<std::string> Change::read(std::vector<std::string> args) const {
  return run_lenient(ctx_, *repo_, std::move(args));
}

std::optional<std::string> Change::refusal(std::vector<std::string> args) const {
  git_runner::RunOptions options;
  options.literal_pathspecs = true;
  return repo_->refusal_of(std::move(args), options);
}

std::optional<std::string> Change::head_now() const {
  auto head = read({"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head) return std::nullopt;
  while (!head->empty() && (head->back() == '\n' || head->back() == '\r')) head->pop_back();
  if (head->empty()) return std::nullopt;
  return head;
}

bool Change::put_back_index() {
  if (!index_ || head_moved()) return false;
  return index_->restore();
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  constexpr auto top = std::numeric_limits<std::uint32_t>::max();
  return a > top - b ? top : a + b;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace corvanta::daemon::handlers::git
