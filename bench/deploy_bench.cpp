// A Vercel deploy of 200 MiB in 2,000 files: the time of the provider's
// deploy (walk, digests, Base64, one request) and the peak memory it adds
// to the process, against a stand-in API on 127.0.0.1 that reads the body
// as fast as it comes and throws it away. And a Docker deploy over ssh of
// a 1,000-file project, copied by rsync and by the scp fallback.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "corvanta/http/client.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "deploy/deploy.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta::daemon::deploy;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileBytes = (200u << 20) / kFiles;  // 2,000 files of 100 KiB or so: 200 MiB

// Answers every request with the created deployment, reading (and
// dropping) the body; it keeps nothing, so the process's peak is the
// provider's own.
class SinkServer {
 public:
  SinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      answer(c);
      ::close(c);
    }
  }
  static void answer(int c) {
    std::string head;
    char buf[1 << 16];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      head.append(buf, static_cast<std::size_t>(r));
    }
    const auto end = head.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    std::string lower;
    for (char ch : head.substr(0, end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoull(lower.substr(at + 15));
    if (lower.find("expect: 100-continue") != std::string::npos) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c, go.data(), go.size(), MSG_NOSIGNAL);
    }
    std::size_t got = head.size() - end;
    while (got < length) {
      const ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
    const std::string body = R"({"id":"dpl_bench","url":"bench.vercel.app","readyState":"QUEUED"})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(line.find(':') + 1));
  return 0;
}

void BM_VercelDeploy200MiB(benchmark::State& state) {
  corvanta::testkit::TempDir dir;
  const fs::path dist = dir / "site" / "dist";
  std::mt19937_64 random(42);
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < kFiles; ++i) {
    for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const std::uint64_t r = random();
      std::memcpy(bytes.data() + j, &r, 8);
    }
    const fs::path file = dist / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bytes.clear();
  bytes.shrink_to_fit();
  SinkServer api;
  DeploySettings settings;
  settings.vercel_api_url = api.url();
  auto provider = create_provider(std::make_shared<const corvanta::http::Client>(), DeployPlatform::Vercel, settings);
  const DeployConfig config{(dir / "site").string(), "tok", "bench", {}};

  std::size_t peak_added_kib = 0;
  for (auto _ : state) {
    // the peak counts from here: writing "5" resets the process's high-water mark
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_kib("VmRSS:");
    benchmark::DoNotOptimize(provider->deploy(config));
    peak_added_kib = std::max(peak_added_kib, status_kib("VmHWM:") - before);
  }
  state.counters["peak_added_MiB"] = static_cast<double>(peak_added_kib) / 1024.0;
  state.counters["folder_MiB"] = static_cast<double>(kFiles * kFileBytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_VercelDeploy200MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

// --- Docker over ssh: a 1,000-file project copied by rsync and by the scp
// fallback to a real sshd on 127.0.0.1 (started here, with its own keys),
// each deploy to a fresh remote folder and ending in a stand-in Compose ---

class LocalSshd {
 public:
  LocalSshd() {
    namespace p = corvanta::process;
    if (!fs::exists("/usr/sbin/sshd") || ::geteuid() != 0) return;
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    fs::create_directories(home_.home() / ".ssh");
    fs::create_directories(dir_ / "bin");
    p::run(p::Command{"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "hostkey").string()}});
    p::run(p::Command{"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key().string()}});
    fs::copy_file(key().string() + ".pub", dir_ / "authorized_keys");
    write(dir_ / "bin" / "docker", "#!/bin/sh\necho '{\"State\":\"running\"}'\n");
    fs::permissions(dir_ / "bin" / "docker", fs::perms::owner_all);
    port_ = corvanta::testkit::free_port();
    write(dir_ / "sshd_config",
          "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "hostkey").string() +
              "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
              "\nStrictModes no\nPasswordAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\nPidFile " +
              (dir_ / "sshd.pid").string() + "\nSubsystem sftp internal-sftp\nSetEnv PATH=" + (dir_ / "bin").string() +
              ":/usr/bin:/bin\n");
    if (!p::run(p::Command{"/usr/sbin/sshd", {"-f", (dir_ / "sshd_config").string()}}).status.success()) return;
    std::ifstream pub(dir_ / "hostkey.pub");
    std::string host_key((std::istreambuf_iterator<char>(pub)), {});
    write(home_.home() / ".ssh" / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key);
    for (int i = 0; i < 1000; ++i)
      write(project() / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
            std::string(1024, 'a' + i % 26));
    write(project() / "docker-compose.yml", "services: {}\n");
    fs::create_directories(dir_ / "no-rsync");
    fs::create_symlink("/usr/bin/ssh", dir_ / "no-rsync" / "ssh");
    fs::create_symlink("/usr/bin/scp", dir_ / "no-rsync" / "scp");
    ready_ = true;
  }
  ~LocalSshd() {
    std::ifstream in(dir_ / "sshd.pid");
    int pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  bool ready() const { return ready_; }
  fs::path key() const { return home_.home() / ".ssh" / "id_deploy"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path no_rsync_path() const { return dir_ / "no-rsync"; }
  DeployConfig config(const std::string& remote) const {
    return {project().string(),
            key().string(),
            "bench",
            {{"host", "127.0.0.1"},
             {"port", std::to_string(port_)},
             {"ssh_key_path", key().string()},
             {"remote_path", (dir_ / "srv" / remote).string()}}};
  }

 private:
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  corvanta::testkit::TestHome home_;
  corvanta::testkit::TempDir dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

void ssh_deploy(benchmark::State& state, bool with_rsync) {
  LocalSshd sshd;
  if (!sshd.ready()) {
    state.SkipWithError("needs sshd and root");
    return;
  }
  std::optional<corvanta::testkit::ScopedEnv> path;
  if (!with_rsync) path.emplace("PATH", sshd.no_rsync_path().string());
  auto docker = create_provider(nullptr, DeployPlatform::Docker, DeploySettings{});
  int n = 0;
  for (auto _ : state) docker->deploy(sshd.config("run" + std::to_string(n++)));
}

void BM_DockerSshDeploy1000FilesRsync(benchmark::State& state) { ssh_deploy(state, true); }
void BM_DockerSshDeploy1000FilesScp(benchmark::State& state) { ssh_deploy(state, false); }
BENCHMARK(BM_DockerSshDeploy1000FilesRsync)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DockerSshDeploy1000FilesScp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
