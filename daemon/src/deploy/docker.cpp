// Docker over ssh: the project folder is copied to a folder on the user's
// server (rsync, or scp when rsync does not succeed) and started there with
// Docker Compose; status and logs ask Compose again over ssh. Every local
// program gets its arguments as words, without a shell, and a time limit
// that kills its process group. Nothing that reaches a command line may
// turn into an option: a host "-oProxyCommand=..." would run a local
// command.

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/log/log.h"
#include "corvanta/text/lines.h"
#include "corvanta/process/command.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "deploy/docker.h"
#include "deploy/providers.h"

namespace corvanta::daemon::deploy::docker {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::docker"); }

constexpr std::string_view kCompose[] = {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"};
// Neither sent nor removed on the server, at any depth.
constexpr std::string_view kNeverCopied[] = {".git", "node_modules", ".env"};

}  // namespace

struct RemoteResult {
  std::string out;
  std::string err;
  int code = -1;
};

// Bytes kept of a run's standard output and of its error output.
constexpr std::size_t kCaptureBytes = 1 << 20;

// What every ssh, rsync and scp run keeps to.
struct SshLimits {
  std::chrono::seconds connect_timeout;
  std::chrono::seconds time_limit;
};

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

bool plain_name(std::string_view value) {
  if (value.empty() || value.starts_with('-')) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ' ' || c == '@';
  });
}

// The host as the host part of an address: an IPv6 address in brackets, so
// that rsync, scp and URLs do not take its colons for the path's or port's.
std::string address_host(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

void check_target(const SshTarget& t) {
  if (!plain_name(t.host)) throw DeployError("Docker/VPS deploy: invalid host");
  if (!plain_name(t.user)) throw DeployError("Docker/VPS deploy: invalid username");
  // rsync --delete empties whatever folder it is given: a folder of its
  // own, never the server's root, a top folder or a home folder
  std::vector<std::string_view> parts;
  bool ok = t.remote_path.starts_with('/');
  std::string_view rest = t.remote_path;
  while (ok && !rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." || part == "..") ok = false;
    parts.push_back(part);
  }
  if (ok && parts.size() < 2) ok = false;
  if (ok && parts.size() == 2 && parts[0] == "home") ok = false;
  if (ok && parts.size() == 1 && parts[0] == "root") ok = false;
  if (!ok) throw DeployError(fmt::format("Docker/VPS deploy: refusing remote path {}", t.remote_path));
}

std::vector<std::string> ssh_options(const SshLimits& limits) {
  // ssh reads the known hosts of the account's home, not of HOME: name the
  // daemon's own file so that the host key check uses what the user keeps
  return {"-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes",
          "-o", "UserKnownHostsFile=" + (files::home_dir() / ".ssh" / "known_hosts").string(),
          "-o", fmt::format("ConnectTimeout={}", limits.connect_timeout.count())};
}

process::Command local(std::string program, std::vector<std::string> args, const SshLimits& limits) {
  process::Command c(std::move(program), std::move(args));
  c.env = process::Environment::inherited();
  c.time_limit = limits.time_limit;
  // a build's whole output is not kept, but both its ends are: its start
  // says what ran, its end what went wrong
  c.capture_limit = kCaptureBytes / 2;
  c.capture_tail = kCaptureBytes / 2;
  return c;
}

// A stream as kept: its start and, when more came than both ends hold, a
// line saying how much was left out between them, then its end.
std::string kept_output(const std::string& head, const std::string& tail, std::uint64_t total) {
  const std::uint64_t cut = total - head.size() - tail.size();
  if (cut == 0) return text::utf8_lossy(head + tail);
  return fmt::format("{}\n[... {} bytes cut ...]\n{}", text::utf8_lossy(head), cut, text::utf8_lossy(tail));
}

RemoteResult finished(const process::Result& r, const SshLimits& limits) {
  RemoteResult out{kept_output(r.out, r.out_tail, r.out_bytes), kept_output(r.err, r.err_tail, r.err_bytes),
                   r.status.signal ? -1 : r.status.code};
  if (r.timed_out) {
    out.code = -1;
    out.err += fmt::format("timed out after {} s", limits.time_limit.count());
  }
  return out;
}

// The text as one word of rsync's remote-shell text, which honours single
// and double quotes but no backslash: a single quote goes between double
// quotes, everything else between single quotes.
std::string rsync_word(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto quote = text.find('\'', start);
    out += '\'';
    out += text.substr(start, quote - start);
    out += '\'';
    if (quote == std::string_view::npos) break;
    out += "\"'\"";
    start = quote + 1;
  }
  return out;
}

void add_output(std::vector<std::string>& lines, const RemoteResult& r) {
  for (std::string_view l : text::split_lines(r.out)) lines.emplace_back(l);
  for (std::string_view l : text::split_lines(r.err)) lines.push_back("[stderr] " + std::string(l));
}

}  // namespace

RemoteResult ssh_exec(const SshTarget& t, const std::string& command, const SshLimits& limits,
                      const std::stop_token& stop = {}) {
  const std::string login = t.user + "@" + t.host;
  lg().debug("SSH exec: ssh {} '{}'", login, command);
  std::vector<std::string> args = ssh_options(limits);
  args.insert(args.end(), {"-i", t.key_path, "-p", std::to_string(t.port), "--", login, command});
  try {
    return finished(process::run(local("ssh", std::move(args), limits), stop), limits);
  } catch (const std::exception& e) {
    lg().debug("ssh: {}", e.what());
    throw DeployError(fmt::format("Failed to run SSH command: {}", command));
  }
}

std::string deploy_id_of(const SshTarget& t) {
  const bool plain = t.user == "root" && t.port == 22 && t.remote_path.find('_') == std::string::npos;
  std::string path;
  for (char c : t.remote_path) {
    if (c == '/')
      path += '_';
    else if (!plain && c == '%')
      path += "%25";
    else if (!plain && c == '_')
      path += "%5F";
    else
      path += c;
  }
  return plain ? t.host + ":" + path : fmt::format("{}@{}#{}:{}", t.user, t.host, t.port, path);
}

std::optional<SshTarget> target_of(const std::string& id, const std::string& key_path) {
  // the host may hold colons (an IPv6 address): the long form's path starts
  // at the first colon after the port mark, the short form's where a folder
  // begins (":_"), else at the first colon
  const auto mark = id.find('@') == std::string::npos ? std::string::npos : id.find('#', id.find('@'));
  auto colon = mark != std::string::npos ? id.find(':', mark) : id.find(":_");
  if (colon == std::string::npos) colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  SshTarget t;
  t.key_path = key_path;
  std::string where = id.substr(0, colon);
  std::string path = id.substr(colon + 1);
  std::replace(path.begin(), path.end(), '_', '/');
  const auto at = where.find('@');
  if (at == std::string::npos) {
    t.host = std::move(where);
    t.user = "root";
    t.remote_path = std::move(path);
    return t;
  }
  const auto hash = where.find('#', at);
  if (hash == std::string::npos) return std::nullopt;
  t.user = where.substr(0, at);
  t.host = where.substr(at + 1, hash - at - 1);
  unsigned port = 0;
  const std::string port_text = where.substr(hash + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  port = static_cast<unsigned>(std::stoul(port_text));
  if (port == 0 || port > 65535) return std::nullopt;
  t.port = static_cast<std::uint16_t>(port);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && path.compare(i, 3, "%25") == 0) {
      t.remote_path += '%';
      i += 2;
    } else if (path[i] == '%' && path.compare(i, 3, "%5F") == 0) {
      t.remote_path += '_';
      i += 2;
    } else {
      t.remote_path += path[i];
    }
  }
  return t;
}

namespace {

std::uint16_t port_of(const DeployConfig& config) {
  auto it = config.extra.find("port");
  if (it == config.extra.end()) return 22;
  std::string_view digits = it->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return 22;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 22;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 65535 ? 22 : static_cast<std::uint16_t>(n);
}

// A 0700 copy of the project without what is never sent (.git,
// node_modules, .env), removed when it goes: rsync and scp send this copy,
// never the project folder itself. The copy is made from a walk beneath the
// project's root, each file read there at the moment of the copy: a link is
// left out (scp -r would follow it to what it points at, a folder outside
// the project, say), and so is a file of the daemon's own under another name.
class StagingCopy {
 public:
  explicit StagingCopy(const fs::path& project) {
    std::string pattern = (fs::temp_directory_path() / "corvanta-deploy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw DeployError("Failed to prepare the deploy copy");
    root_ = pattern;
    try {
      copy_folder(project, root_);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(root_, ec);
      throw;
    }
  }
  ~StagingCopy() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  StagingCopy(const StagingCopy&) = delete;
  StagingCopy& operator=(const StagingCopy&) = delete;
  const fs::path& root() const { return root_; }

 private:
  [[noreturn]] static void failed(const std::string& what, const std::string& why) {
    throw DeployError(fmt::format("Failed to prepare the deploy copy: {}: {}", what, why));
  }

  static void copy_file(const files::ProjectRoot& from, const std::string& rel, const fs::path& to) {
    std::optional<files::OpenedFile> in;
    try {
      in.emplace(from.open_regular(rel));
    } catch (const files::BeneathError& e) {
      if (e.code() == files::BeneathProblem::daemon_file)
        lg().warn("Left out of the deploy: {}: {}", text::utf8_lossy(rel), e.code().message());
      return;  // gone, refused, or a link that leads out by now
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) failed(to.string(), std::strerror(errno));
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in->fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(out);
        failed(text::utf8_lossy(rel), std::strerror(errno));
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          ::close(out);
          failed(to.string(), std::strerror(errno));
        }
        done += w;
      }
    }
    ::close(out);
  }

  static void copy_folder(const fs::path& project, const fs::path& to) {
    std::optional<files::ProjectRoot> from;
    try {
      from.emplace(project);
    } catch (const std::system_error& e) {
      failed(project.string(), e.code().message());
    }
    files::WalkEnd end;
    try {
      end = files::walk_beneath(*from, "", {}, [&](const files::WalkItem& item) {
        if (std::find(std::begin(kNeverCopied), std::end(kNeverCopied), item.name) != std::end(kNeverCopied))
          return files::WalkStep::skip;
        if (item.is_link) return files::WalkStep::skip;
        const fs::path target = to / item.relative;
        if (item.is_directory) {
          if (::mkdir(target.c_str(), 0700) != 0) failed(target.string(), std::strerror(errno));
        } else if (item.is_file) {
          copy_file(*from, item.relative, target);
        }
        return files::WalkStep::go_on;
      });
    } catch (const files::BeneathError& e) {
      failed(project.string(), e.code().message());
    }
    if (end == files::WalkEnd::too_deep || end == files::WalkEnd::too_many || end == files::WalkEnd::too_long)
      failed(project.string(), "the project is too large to walk");
  }

  fs::path root_;
};

class DockerSshProvider final : public DeployProvider {
 public:
  explicit DockerSshProvider(const DeploySettings& settings)
      : limits_{settings.ssh_connect_timeout, settings.ssh_time_limit},
        query_limits_{settings.ssh_connect_timeout, std::chrono::ceil<std::chrono::seconds>(settings.query_timeout)} {}

  bool validate_token(const std::string& token) override {
    std::error_code ec;
    return !token.empty() && fs::is_regular_file(token, ec);
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    const auto extra = [&](const char* key) -> const std::string* {
      auto it = config.extra.find(key);
      return it == config.extra.end() ? nullptr : &it->second;
    };
    SshTarget t;
    const std::string* host = extra("host");
    if (!host) throw DeployError("Docker/VPS deploy requires 'host' in extra config");
    t.host = *host;
    t.port = port_of(config);
    t.user = extra("username") ? *extra("username") : std::string("root");
    const std::string* key = extra("ssh_key_path");
    if (!key) throw DeployError("Docker/VPS deploy requires 'ssh_key_path' in extra config");
    t.key_path = *key;
    if (const std::string* remote = extra("remote_path")) {
      t.remote_path = *remote;
    } else {
      std::string name = config.project_name;
      std::replace(name.begin(), name.end(), ' ', '-');
      t.remote_path = "/opt/" + text::to_lower(name);
    }
    check_target(t);

    std::error_code ec;
    const fs::path project(config.project_path);
    if (config.project_path.empty() || !fs::is_directory(project, ec))
      throw DeployError(fmt::format("Project path does not exist: {}", config.project_path));
    std::string_view compose;
    for (std::string_view name : kCompose) {
      if (fs::exists(project / name, ec)) {
        compose = name;
        break;
      }
    }
    if (compose.empty())
      throw DeployError(fmt::format(
          "No docker-compose file found in {}. Expected docker-compose.yml, compose.yml, or similar.", project.string()));

    lg().info("Deploying to {}@{}:{}", t.user, t.host, t.remote_path);
    std::vector<std::string> lines;
    const auto test = ssh_exec(t, "echo ok", limits_, stop);
    if (test.code != 0) throw DeployError(fmt::format("SSH connection test failed: {}", test.err));
    const std::string folder = shell_word(t.remote_path);
    const auto made = ssh_exec(t, "mkdir -p " + folder, limits_, stop);
    if (made.code != 0) throw DeployError(fmt::format("Failed to create remote directory: {}", made.err));
    lines.push_back(fmt::format("Created remote directory: {}", t.remote_path));

    const std::string destination = t.user + "@" + address_host(t.host) + ":" + t.remote_path;
    // what is sent is a copy made beneath the project, never the folder itself
    const StagingCopy staging(project);
    if (rsync(t, staging.root(), destination, stop)) {
      lines.push_back("rsync completed successfully");
    } else {
      lg().info("rsync not available, falling back to scp");
      scp(t, staging, destination, stop);
      lines.push_back("scp upload completed");
    }

    const auto started =
        ssh_exec(t, fmt::format("cd {} && docker compose -f {} up -d --build --remove-orphans 2>&1", folder, compose),
                 limits_, stop);
    add_output(lines, started);
    if (started.code != 0) {
      std::string joined;
      for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
      throw DeployError(fmt::format("docker compose failed with exit code {}. Logs:\n{}", started.code, joined));
    }

    DeployResult result;
    result.platform_deploy_id = deploy_id_of(t);
    result.platform = "docker";
    if (const std::string* url = extra("url"))
      result.url = *url;
    else
      result.url =
          fmt::format("http://{}:{}", address_host(t.host), extra("exposed_port") ? *extra("exposed_port") : "80");
    result.created_at = std::chrono::system_clock::now();
    result.status = DeployStatus::Ready;
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    const auto t = checked_target(platform_deploy_id, token);
    if (!t) return DeployStatus::Unknown;
    RemoteResult r;
    try {
      r = ssh_exec(
          *t, fmt::format("cd {} && docker compose ps --format json 2>/dev/null | head -1", shell_word(t->remote_path)),
          query_limits_);
    } catch (const DeployError&) {
      return DeployStatus::Unknown;
    }
    // a server that did not answer in time says nothing of the deploy
    if (r.code < 0) return DeployStatus::Unknown;
    if (r.code != 0) return DeployStatus::Failed;
    if (r.out.find("running") != std::string::npos || r.out.find("Up") != std::string::npos) return DeployStatus::Ready;
    if (r.out.find("exited") != std::string::npos || r.out.find("Exit") != std::string::npos)
      return DeployStatus::Failed;
    return DeployStatus::Deploying;
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    const auto t = checked_target(platform_deploy_id, token);
    if (!t) return {"Invalid deploy ID format"};
    try {
      const auto r = ssh_exec(
          *t, fmt::format("cd {} && docker compose logs --tail=100 2>&1", shell_word(t->remote_path)), query_limits_);
      std::vector<std::string> lines;
      add_output(lines, r);
      return lines;
    } catch (const DeployError& e) {
      return {fmt::format("Failed to fetch logs: {}", e.what())};
    }
  }

 private:
  // The target an id names, or none when it is malformed or names what a
  // deploy would have refused.
  static std::optional<SshTarget> checked_target(const std::string& id, const std::string& key) {
    auto t = target_of(id, key);
    if (!t) return std::nullopt;
    try {
      check_target(*t);
    } catch (const DeployError&) {
      return std::nullopt;
    }
    return t;
  }

  // The rsync copy; false when rsync cannot run or does not succeed.
  bool rsync(const SshTarget& t, const fs::path& project, const std::string& destination, const std::stop_token& stop) {
    std::string shell = "ssh";
    for (const auto& word : ssh_options(limits_)) shell += " " + rsync_word(word);
    shell += " -i " + rsync_word(t.key_path) + " -p " + std::to_string(t.port);
    std::vector<std::string> args = {"-avz", "--delete"};
    for (std::string_view name : kNeverCopied) args.insert(args.end(), {"--exclude", std::string(name)});
    args.insert(args.end(), {"-e", shell, "--", project.string() + "/", destination});
    try {
      const auto r = finished(process::run(local("rsync", std::move(args), limits_), stop), limits_);
      if (r.code == 0) {
        lg().debug("rsync output: {}", r.out);
        return true;
      }
      lg().debug("rsync failed ({}): {}", r.code, r.err);
    } catch (const std::exception& e) {
      lg().debug("rsync: {}", e.what());
    }
    return false;
  }

  void scp(const SshTarget& t, const StagingCopy& staging, const std::string& destination, const std::stop_token& stop) {
    std::vector<std::string> args = ssh_options(limits_);
    args.insert(args.end(), {"-i", t.key_path, "-P", std::to_string(t.port), "-r", "--"});
    // the staging folder's entries, so that they land in the remote folder itself
    std::vector<std::string> sources;
    std::error_code ec;
    for (fs::directory_iterator it(staging.root(), ec), end; !ec && it != end; it.increment(ec))
      sources.push_back(it->path().string());
    std::sort(sources.begin(), sources.end());
    if (sources.empty()) return;
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(destination);
    RemoteResult r;
    try {
      r = finished(process::run(local("scp", std::move(args), limits_), stop), limits_);
    } catch (const std::exception& e) {
      lg().debug("scp: {}", e.what());
      throw DeployError("Failed to run scp");
    }
    if (r.code != 0) throw DeployError(fmt::format("scp upload failed: {}", r.err));
  }

  SshLimits limits_;
  // status and logs: a query, held to the platform query limit
  SshLimits query_limits_;
};

}  // namespace

}  // namespace corvanta::daemon::deploy::docker

namespace corvanta::daemon::deploy {

std::unique_ptr<DeployProvider> make_docker_provider(std::shared_ptr<const http::Client>,
                                                     const DeploySettings& settings) {
  return std::make_unique<docker::DockerSshProvider>(settings);
}

}  // namespace corvanta::daemon::deploy
