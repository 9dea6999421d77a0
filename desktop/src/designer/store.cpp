#include "designer/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/async_mutex.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "designer/designer.h"

namespace corvanta::desktop::designer {
namespace fs = std::filesystem;

std::optional<std::string> validate_project_path(std::string_view path) {
  if (path.empty()) return "project_path must not be empty";
  if (path.front() != '/') return "project_path must be an absolute path";
  for (const auto& part : std::filesystem::path(path))
    if (part == "..") return "project_path must not contain '..' components";
  return std::nullopt;
}

std::optional<std::string> validate_design_id(std::string_view id) {
  if (id.empty()) return "design_id cannot be empty";
  if (id.find("..") != std::string_view::npos || id.find_first_of("/\\") != std::string_view::npos)
    return fmt::format("design_id contains invalid path characters: {}", id);
  // ids come from the front end as JSON strings, so they are valid UTF-8
  for (std::size_t i = 0; i < id.size();) {
    const char32_t c = text::next_code_point(id, i);
    if (c != U'-' && c != U'_' && !text::is_alphanumeric(c))
      return fmt::format("design_id contains invalid characters: {}", id);
  }
  return std::nullopt;
}

namespace store {

void check_project_path(std::string_view path) {
  if (auto e = validate_project_path(path)) throw std::runtime_error(*e);
}
void check_design_id(std::string_view id) {
  if (auto e = validate_design_id(id)) throw std::runtime_error(*e);
}

fs::path designs_dir(std::string_view project) { return fs::path(project) / ".corvanta" / "designs"; }
fs::path design_dir(std::string_view project, std::string_view id) { return designs_dir(project) / fs::path(id); }
fs::path design_file(std::string_view project, std::string_view id) { return design_dir(project, id) / "design.json"; }

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

std::string error_text(const std::system_error& e) {
  // the UTF-8 refusal keeps its own words; operating-system errors read as
  // the platform renders them, without the path the reader put in front
  if (e.code().value() == EILSEQ && std::string_view(e.what()).find("UTF-8") != std::string_view::npos)
    return "stream did not contain valid UTF-8";
  return error_text(e.code());
}

namespace {

// A path inside a project's own folder: the project, the folder below it
// (".corvanta/designs/<id>") and the file's name. Such a folder is opened
// beneath the project with no link on the way: a cloned repository may ship
// .corvanta or a folder below it as a link to a place elsewhere.
struct OwnPath {
  fs::path project;
  std::string folder;
  std::string name;
};

std::optional<OwnPath> own_path(const fs::path& path) {
  fs::path project;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (*it != ".corvanta") {
      project /= *it;
      continue;
    }
    fs::path rel;
    for (auto r = it; r != path.end(); ++r) rel /= *r;
    if (rel.parent_path().empty() || project.empty()) return std::nullopt;
    return OwnPath{project, rel.parent_path().string(), rel.filename().string()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<files::ProjectRoot> open_own_folder(const fs::path& project, std::string_view rel) {
  try {
    return agent::own_folder::open(project, rel);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string read_text(const fs::path& path) {
  const auto own = own_path(path);
  if (!own) return text::read_utf8_file(path);
  const auto folder = open_own_folder(own->project, own->folder);
  if (!folder) throw std::system_error(ENOENT, std::generic_category(), path.string());
  return agent::own_folder::read_text(*folder, own->name);
}

json::Value parse_or_throw(std::string_view text, std::string_view prefix) {
  auto parsed = json::parse(text);
  if (!parsed) throw std::runtime_error(fmt::format("{}{}", prefix, parsed.error().to_string()));
  return std::move(parsed).value();
}

std::string pretty(const json::Value& v) { return json::to_string(json::canonical(v), json::Style::pretty); }

void write_file(const fs::path& path, std::string_view content) {
  try {
    if (const auto own = own_path(path))
      agent::own_folder::make(own->project, own->folder).write(own->name, content, 0644);
    else
      files::write_atomic(path, content, 0644, files::Durability::process);
  } catch (const std::system_error& e) {
    throw std::runtime_error(error_text(e));
  }
}

std::string new_id() { return crypto::new_uuid(); }

std::string string_member(const json::Value& v, std::string_view name, std::string_view fallback) {
  const json::Value* m = v.find_last(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string(fallback);
}

void set_member(json::Value& object, std::string_view name, json::Value value) {
  auto& members = object.as_object();
  bool set = false;
  for (auto it = members.begin(); it != members.end();) {
    if (it->name != name) {
      ++it;
    } else if (!set) {
      it->value = std::move(value);
      set = true;
      ++it;
    } else {
      it = members.erase(it);  // a repeated key: one value remains
    }
  }
  if (!set) members.push_back({std::string(name), std::move(value)});
}

namespace {

// One lock for the whole program; commands wait for it from pool threads,
// so the lock is handed out by a small io thread of its own.
struct LockHouse {
  runtime::AsyncMutex mutex;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~LockHouse() {
    work.reset();
    io.stop();
    thread.join();
  }
};

LockHouse& lock_house() {
  static LockHouse house;
  return house;
}

boost::asio::awaitable<runtime::AsyncMutex::Guard> take(runtime::AsyncMutex& m) { co_return co_await m.lock(); }

}  // namespace

struct WriteGuard::Held {
  runtime::AsyncMutex::Guard guard;
  std::optional<files::ProjectRoot> folder;
  std::optional<files::FileLock> file_lock;
};

WriteGuard::WriteGuard(const std::filesystem::path& file) {
  auto& house = lock_house();
  auto task = take(house.mutex);
  held_ = new Held{runtime::block_on(house.io, std::move(task)), std::nullopt, std::nullopt};
  fs::path lock = file.parent_path() / ".lock";
  if (const auto own = own_path(lock)) {
    // the lock file is made in the folder as it was opened beneath the project
    auto folder = open_own_folder(own->project, own->folder);
    if (!folder) return;
    held_->folder.emplace(std::move(*folder));
    lock = fs::path(fmt::format("/proc/self/fd/{}", held_->folder->fd())) / own->name;
  }
  try {
    held_->file_lock.emplace(lock);
  } catch (const std::system_error& e) {
    // nothing to guard: the read that follows answers the missing design
    if (e.code() != std::errc::no_such_file_or_directory) {
      delete held_;
      throw;
    }
  }
}

WriteGuard::~WriteGuard() { delete held_; }

std::vector<std::string> design_folders(std::string_view project) {
  std::vector<std::string> out;
  const auto designs = open_own_folder(fs::path(project), ".corvanta/designs");
  if (!designs) return out;
  std::vector<files::BeneathEntry> entries;
  try {
    entries = designs->list("");
  } catch (const std::system_error& e) {
    throw std::runtime_error(error_text(e.code()));
  }
  for (const auto& e : entries)
    if (e.is_directory) out.push_back(e.name);
  return out;
}

}  // namespace store

std::string list_designs(const ProjectArgs& args) {
  store::check_project_path(args.project_path);
  std::vector<DesignSummary> found;
  for (const std::string& id : store::design_folders(args.project_path)) {
    std::string text;
    try {
      text = store::read_text(store::design_file(args.project_path, id));
    } catch (const std::exception&) {
      continue;
    }
    // only the summary's members are built; the tree and tokens are
    // checked for syntax alone
    static constexpr std::string_view kSummaryKeys[] = {"id", "name", "viewport", "created_at", "updated_at"};
    auto parsed = json::parse_skipping(text, json::default_max_depth, kSummaryKeys);
    if (!parsed) continue;
    const json::Value& v = *parsed;
    found.push_back({store::string_member(v, "id", ""), store::string_member(v, "name", ""),
                     store::string_member(v, "viewport", "desktop"), store::string_member(v, "created_at", ""),
                     store::string_member(v, "updated_at", "")});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const DesignSummary& a, const DesignSummary& b) { return a.updated_at > b.updated_at; });
  std::string out = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) out += ',';
    write_design_summary_object(out, found[i]);
  }
  return out + "]";
}

std::string delete_design(const DesignArgs& args) {
  store::check_project_path(args.project_path);
  store::check_design_id(args.design_id);
  const auto designs = store::open_own_folder(args.project_path, ".corvanta/designs");
  if (!designs) return "null";
  struct stat st {};
  if (::fstatat(designs->fd(), args.design_id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "null";
  std::error_code ec;
  if (!S_ISDIR(st.st_mode)) {
    // the link alone, never what it points at
    if (::unlinkat(designs->fd(), args.design_id.c_str(), 0) != 0) ec.assign(errno, std::generic_category());
  } else {
    // through the folder as it was opened: no link on the way is followed
    fs::remove_all(fs::path(fmt::format("/proc/self/fd/{}", designs->fd())) / args.design_id, ec);
  }
  if (ec) throw std::runtime_error(store::error_text(ec));
  return "null";
}

}  // namespace corvanta::desktop::designer
