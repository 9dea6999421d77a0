/*
 * Keeps a search index in step with folders on disk through inotify. One thread reads the kernel's
 * events, turns each into a full path and a kind of change, and posts it to a dispatcher, which
 * runs one task per path on the blocking pool. The task reads the file as it is at that moment and
 * hands a document, or the id of a removed one, to the sink. Files already there at start are not
 * posted; those in folders that appear later are.
 */
#include "search/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "corvanta/files/walk.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "search/engine.h"

namespace corvanta::daemon::search {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::search::watcher"); }

enum class Change { changed, removed };

// IN_ONLYDIR makes adding a watch fail if the path has meanwhile become something other than a
// folder. IN_EXCL_UNLINK ends events for files already unlinked but still held open.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// One task per path at a time; what arrives meanwhile waits in one slot.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(WatchSink sink) : sink_(std::move(sink)) {}

  // `root` is the watched folder the path lies in.
  void post(const std::string& path, Change change, const fs::path& root) {
    std::lock_guard lock(mutex_);
    // An empty slot means that a task is running and nothing waits behind it. Say a file changes
    // twice and is then deleted while its first task runs: the slot ends as removed, so the sink
    // gets at most one index call and then one remove.
    auto [it, fresh] = slots_.try_emplace(path);
    if (!fresh) {
      it->second = change;  // the latest event wins
      return;
    }
    start(path, change, root);
  }

  std::size_t busy() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  // Holds mutex_.
  void start(const std::string& path, Change change, const fs::path& root) {
    // The task shares ownership of the dispatcher, so it can finish, and call the sink, after the
    // watcher is gone.
    auto self = shared_from_this();
    runtime::blocking_pool().submit([self, path, change, root] { self->run(path, change, root); });
  }

  void run(const std::string& path, Change change, const fs::path& root) {
    for (;;) {
      apply(path, change, root);
      std::lock_guard lock(mutex_);
      auto it = slots_.find(path);
      // Looking for a waiting change and erasing the slot happen under one lock. A post therefore
      // either lands in the slot before this check or finds no slot and starts a new task; no
      // change falls in between.
      if (it == slots_.end() || !it->second) {
        slots_.erase(path);
        return;
      }
      change = *it->second;
      it->second.reset();
    }
  }

  void apply(const std::string& path, Change change, const fs::path& root) const {
    // An exception leaving this function would skip the erase in run, and later posts for the path
    // would then only fill a slot that no task reads.
    try {
      if (change == Change::removed) {
        // The id has to be built exactly as document_for_file builds it, or the removal would miss
        // the document.
        sink_.remove(text::utf8_lossy(path));
      } else if (auto doc = document_for_file(path, root)) {
        sink_.index(std::move(*doc));
      }
    } catch (const std::exception& e) {
      lg().warn("Search watcher failed on {}: {}", text::utf8_lossy(path), e.what());
    }
  }

  WatchSink sink_;
  mutable std::mutex mutex_;
  // a path with a task running; the value is the change waiting behind it
  std::unordered_map<std::string, std::optional<Change>> slots_;
};

class InotifyWatcher final : public SearchWatcher {
 public:
  InotifyWatcher(WatchSink sink, const std::vector<fs::path>& folders)
      : dispatcher_(std::make_shared<Dispatcher>(std::move(sink))) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      // The close may overwrite errno, so it is saved first. The descriptor is closed here because
      // a constructor that throws never reaches the destructor.
      const int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "eventfd");
    }
    for (const auto& folder : folders) {
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;  // a folder missing at start is skipped silently
      watch_tree(folder, folder, false, true);
    }
    // Started last, once all members are set up; events raised during the first listing wait in
    // the kernel's queue.
    thread_ = std::thread([this] { loop(); });
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    // Wakes the poll in loop, which has no timeout. The descriptors are closed only after the
    // join, as the thread uses them until then.
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_fd_);
  }

  std::size_t busy_paths() const override { return dispatcher_->busy(); }

 private:
  // Watches `dir` and every folder below it; with `scan`, posts a change for
  // each file found (a folder that appeared after the watch started may
  // already hold files).
  void watch_tree(const fs::path& dir, const fs::path& root, bool scan, bool top_level) {
    // as deep as the search's walk goes and no deeper: a chain of folders
    // made to be deep costs neither a watch nor a listing per level
    const fs::path below = dir.lexically_relative(root);
    // The top folder's relative path is "." and counts as 1, as does "a"; "a/b" counts as 2. With
    // a limit of 2, "a/b" is watched and "a/b/c" is not.
    if (static_cast<std::size_t>(std::distance(below.begin(), below.end())) > files::WalkLimits{}.max_depth) return;
    // The watch comes before the listing: a file created between the two is reported by an event,
    // while the other order would lose it. One seen both ways is merged by the dispatcher.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (top_level) lg().warn("Failed to watch {}: {}", dir.string(), std::strerror(errno));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // The kernel returns the same descriptor for a folder it already watches, so a folder
      // renamed within the tree gets its new path here.
      dirs_[wd] = Watched{dir, root};
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2)) continue;
      if (it->is_directory(e2)) {
        watch_tree(it->path(), root, scan, false);
      } else if (scan) {
        dispatcher_->post(it->path().string(), Change::changed, root);
      }
    }
  }

  void loop() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        lg().warn("Search file watcher error: {}", std::strerror(errno));
        return;
      }
      // Checked before the events, so a stop does not wait for the queue to drain.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        handle(*e);
        // Events vary in size: len counts the name with its padding and is 0 when there is none.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  void handle(const inotify_event& e) {
    // This event carries no watch descriptor, so it must be handled before the lookup.
    if (e.mask & IN_Q_OVERFLOW) {
      lg().warn("Search file watcher error: {}",
                "the event queue overflowed; changes in the watched folders were missed");
      return;
    }
    Watched watched;
    {
      std::lock_guard lock(mutex_);
      auto it = dirs_.find(e.wd);
      if (it == dirs_.end()) return;
      // The kernel has dropped this watch, for instance because the folder was deleted, and its
      // entry goes too.
      if (e.mask & IN_IGNORED) {
        dirs_.erase(it);
        return;
      }
      // Copied so that the lock is released before watch_tree, which takes the same non-recursive
      // mutex.
      watched = it->second;
    }
    // Without a name the event concerns the watched folder itself, not an entry in it.
    if (e.len == 0) return;
    const fs::path path = watched.dir / e.name;
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(path, watched.root, true, false);
      return;
    }
    // Renaming a.md to b.md arrives as two events: a removal of the old path here and a change of
    // the new one below.
    if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
      dispatcher_->post(path.string(), Change::removed, watched.root);
    } else if (e.mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO)) {
      dispatcher_->post(path.string(), Change::changed, watched.root);
    }
  }

  std::shared_ptr<Dispatcher> dispatcher_;
  int fd_ = -1;
  int stop_fd_ = -1;
  // a watched folder and the top folder it was found in
  struct Watched {
    fs::path dir;
    fs::path root;
  };
  std::mutex mutex_;
  std::map<int, Watched> dirs_;
  std::thread thread_;
};

// Whether `path` is `folder` or lies below it (both absolute, without links).
bool lies_in(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// The first match decides, wherever it stands in the path: /w/plans/flows/a.json is a plan.
SearchCategory category_of(std::string_view path) {
  if (path.find("/plans/") != std::string_view::npos) return SearchCategory::plan;
  if (path.find("/changelog/") != std::string_view::npos) return SearchCategory::changelog;
  if (path.find("/flows/") != std::string_view::npos) return SearchCategory::test_result;
  return SearchCategory::file;
}

const char* screen_of(SearchCategory c) {
  switch (c) {
    case SearchCategory::plan: return "plans";
    case SearchCategory::changelog: return "changelog";
    case SearchCategory::test_result: return "testflow";
    default: return "files";
  }
}

}  // namespace

std::optional<SearchDocument> document_for_file(const fs::path& path, const fs::path& watched_folder) {
  const std::string ext = path.extension().string();
  if (ext != ".md" && ext != ".json") return std::nullopt;
  // A link is read only when what it leads to lies in the watched folder:
  // plans/passwd.md -> /etc/passwd must not make /etc/passwd searchable. The
  // resolved path is what is read, so the link cannot be swapped between
  // the check and the read.
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;  // gone meanwhile, or a dangling link
  // The folder is resolved too, as it may itself be reached through a link and would then never
  // match the resolved target.
  const fs::path folder = fs::canonical(watched_folder, ec);
  if (ec || !lies_in(folder, target)) {
    lg().debug("Search watcher skip {}: {}", text::utf8_lossy(path.string()), "it leads out of the watched folder");
    return std::nullopt;
  }
  std::string content;
  try {
    content = text::read_utf8_file(target);
  } catch (const std::exception& e) {
    lg().debug("Search watcher skip {}: {}", text::utf8_lossy(path.string()), e.what());
    return std::nullopt;
  }
  if (content.empty()) return std::nullopt;
  SearchDocument d;
  // The id comes from the path as watched, not from the resolved target, so a deleted link can be
  // removed under the same id.
  d.id = text::utf8_lossy(path.string());
  d.category = category_of(d.id);
  const std::string stem = path.stem().string();
  d.title = text::is_valid_utf8(stem) ? stem : "untitled";
  d.body = std::move(content);
  d.entity_id = d.id;
  d.screen = screen_of(d.category);
  d.metadata_json = "{}";
  return d;
}

std::vector<fs::path> default_watched_folders() {
  fs::path home;
  try {
    home = files::home_dir();
  } catch (const std::exception&) {
    // With no home folder known, the paths become relative to the working directory.
    home = ".";
  }
  return {home / ".corvanta" / "plans", home / ".corvanta" / "changelog", home / ".corvanta" / "flows"};
}

std::unique_ptr<SearchWatcher> start_search_watcher(WatchSink sink, std::vector<fs::path> folders) {
  return std::make_unique<InotifyWatcher>(std::move(sink), folders);
}

std::unique_ptr<SearchWatcher> start_search_watcher(std::shared_ptr<const SearchEngine> engine,
                                                    std::vector<fs::path> folders) {
  WatchSink sink;
  // Each callback holds a share of the engine, which thus lives until the last dispatcher task is
  // done.
  sink.index = [engine](SearchDocument d) { engine->index_document(d); };
  sink.remove = [engine](const std::string& id) { engine->remove_document(id); };
  return start_search_watcher(std::move(sink), std::move(folders));
}

}  // namespace corvanta::daemon::search
