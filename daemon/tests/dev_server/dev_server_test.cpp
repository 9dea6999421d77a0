// The dev-server manager over real children on the loopback: free-port
// search, stopping a whole process group, restart, a server that dies by
// itself, start failures; detection and port rewriting as tables.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"
#include "dev_server/dev_server.h"

namespace corvanta::daemon::dev_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mode is set after the text is written. The default leaves the file without an execute bit,
// so a script that the manager is to start must be given `owner_all`.
void write_file(const fs::path& p, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The unnamed stream is closed at the end of this statement, so the text is flushed before
  // anything reads the file. Linux also refuses to execute a file that is still open for writing.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Waits for `cond`, checking every 20 ms for up to 20 s.
bool eventually(const std::function<bool()>& cond) {
  // The steady clock keeps the wait at 20 s even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return cond();
}

// Accepts connections on 127.0.0.1:port while it lives.
class HeldPort {
 public:
  // The constructor doesn't throw: a failed step leaves `bound_` false, and the caller has to ask
  // `bound()` before relying on the port.
  explicit HeldPort(std::uint16_t port) {
    // Close-on-exec keeps this listener out of the children the manager starts. An inherited copy
    // would keep the port busy after the destructor ran.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed while old connections of the port still linger in
    // TIME_WAIT. It does not let it share the port with another listener.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(fd_, 1024) == 0;  // the port search connects 100 times, nobody accepts
  }
  ~HeldPort() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The io_context runs on a thread of its own while the test body calls the manager from the main
// thread. `dir_` is declared first and so destroyed last: the scripts' working folder outlives the
// manager.
class DevServerManagerTest : public ::testing::Test {
 protected:
  // In dev.sh `$$` is the shell's pid, and `exec` keeps that pid for python, so group.pid names
  // the server itself. The sleep stays behind in the same process group.
  void SetUp() override {
    // a server of its own that leaves a grandchild in its group
    write_file(dir_ / "dev.sh",
               "#!/bin/sh\nsleep 1000 &\necho $$ > group.pid\nexec python3 -m http.server \"$PORT\" --bind 127.0.0.1\n",
               fs::perms::owner_all);
    // The work guard exists since construction, so `run()` doesn't return at once for want of
    // work.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The manager goes while the io thread still runs, then the guard is released
  // so that `run()` can return. Joining before that would hang.
  void TearDown() override {
    manager_.reset();
    work_.reset();
    thread_.join();
  }

  // The values are given by position, so they must follow the field order of DevServerConfig. The
  // URL holds the port asked for, which the manager may have to change.
  DevServerConfig config(std::string command, std::uint16_t port) {
    return {"default", std::move(command),   "http://localhost:" + std::to_string(port),
            "custom",  dir_.path().string(), port};
  }
  // Gives 0 while the script has not written its file yet, which is why callers poll for a value
  // above 0.
  int group_pid() {
    int pid = 0;
    std::ifstream(dir_ / "group.pid") >> pid;
    return pid;
  }
  // A negative pid addresses the whole group, and signal 0 tests for existence without sending
  // anything. Only ESRCH means the group is gone. `pgid` must be a real one: 0 would ask about the
  // test's own group.
  static bool group_alive(int pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

  testkit::TempDir dir_{"corvanta-dev-server"};
  boost::asio::io_context io_;
  // Optional so that TearDown can release the guard before the fixture is destroyed.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<DevServerManager> manager_ = std::make_unique<DevServerManager>(io_);
};

TEST_F(DevServerManagerTest, BusyPortMovesToNextStopEndsGroupRestartStartsFromLastPort) {
  // A pair is needed because the test holds p and expects the server on p + 1. With p = 40000 the
  // search must pass 40000 and settle on 40001.
  const std::uint16_t p = testkit::free_port_pair();
  HeldPort held(p);
  ASSERT_TRUE(held.bound());
  testkit::LogCapture logs;

  const std::uint16_t port = manager_->start_server("p1", config("./dev.sh", p));
  EXPECT_EQ(port, p + 1);
  EXPECT_TRUE(logs.contains(fmt::format("Port {} in use, using {} instead for 'default' (project p1)", p, p + 1)));
  // start_server can return before the shell and python have come up, so the listening port is
  // waited for.
  ASSERT_TRUE(eventually([&] { return is_port_in_use(p + 1); }));
  const auto listed = manager_->list_project_servers("p1");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].url, fmt::format("http://localhost:{}", p + 1));
  EXPECT_EQ(listed[0].status, "running");
  EXPECT_EQ(listed[0].error, std::nullopt);

  ASSERT_TRUE(eventually([&] { return group_pid() > 0; }));
  // Read before the stop, since the group is checked after the manager has forgotten the server.
  const int pgid = group_pid();
  manager_->stop_server("p1", "default");
  // Checked without waiting: the port has to be free by the time stop_server returns.
  EXPECT_FALSE(is_port_in_use(p + 1));
  // The sleep holds no port, so the check above would not notice it. The group has to be asked for
  // separately.
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "the sleep of the group outlived the stop";
  EXPECT_TRUE(manager_->list_all_servers().empty());
  EXPECT_EQ(manager_->state_of("p1", "default").status_text(), "stopped");

  // restart begins at the last used port, which is free again
  ASSERT_EQ(manager_->start_server("p1", config("./dev.sh", p)), p + 1);
  // The server must be listening before the restart. Otherwise getting p + 1 again would not show
  // that the restart frees the port first.
  ASSERT_TRUE(eventually([&] { return is_port_in_use(p + 1); }));
  EXPECT_EQ(manager_->restart_server("p1", "default"), p + 1);
  EXPECT_TRUE(eventually([&] { return is_port_in_use(p + 1); }));
}

// A program that is not found leaves an error entry in the list, while an empty command and port 0
// are refused without leaving one.
TEST_F(DevServerManagerTest, StartFailuresAndMissingServers) {
  const std::uint16_t p = testkit::free_port();
  try {
    // The command does not go through a shell, so a leading assignment is taken as the name of the
    // program.
    manager_->start_server("p1", config("PORT=4000 npm start", p));
    ADD_FAILURE() << "started a program named PORT=4000";
  } catch (const DevServerError& e) {
    EXPECT_EQ(std::string(e.what()), "program not found: PORT=4000");
  }
  auto listed = manager_->list_project_servers("p1");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].status, "error");
  EXPECT_EQ(listed[0].error, "Failed to start dev server: program not found: PORT=4000");
  // Without this removal the list would not be empty at the check further down.
  manager_->stop_server("p1", "default");  // an error entry is only removed

  EXPECT_THROW(
      {
        try {
          // Blanks and tabs yield no word to run, the same as an empty string. The rethrow hands
          // the error to EXPECT_THROW, which fails if nothing was thrown.
          manager_->start_server("p1", config(" \t ", p));
        } catch (const DevServerError& e) {
          EXPECT_STREQ(e.what(), "Empty command");
          throw;
        }
      },
      DevServerError);
  // port 0 would "run" at http://localhost:0: refused, and nothing listed
  try {
    // The command itself could run, so the refusal is due to the port alone.
    manager_->start_server("p1", config("sleep 1000", 0));
    ADD_FAILURE() << "started on port 0";
  } catch (const DevServerError& e) {
    EXPECT_STREQ(e.what(), "Port 0 names no port to serve on");
  }
  EXPECT_TRUE(manager_->list_all_servers().empty());
  for (const auto& call : std::vector<std::function<void()>>{[&] { manager_->stop_server("p1", "web"); },
                                                             [&] { manager_->restart_server("p1", "web"); }}) {
    try {
      call();
      ADD_FAILURE() << "no error for an unknown server";
    } catch (const DevServerError& e) {
      EXPECT_STREQ(e.what(), "No dev server 'web' found for project p1");
    }
  }
}

TEST_F(DevServerManagerTest, ServerThatExitsByItselfListsAsError) {
  // `false` starts well and exits with status 1, so start_server succeeds and the error shows up
  // later in the state.
  manager_->start_server("p1", config("false", testkit::free_port()));
  ASSERT_TRUE(eventually([&] { return manager_->state_of("p1", "default").kind == DevServerState::Kind::error; }));
  const auto all = manager_->list_all_servers();
  // A server that died stays listed with its reason, unlike one that was stopped.
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].status, "error");
  EXPECT_EQ(all[0].error, "Dev server exited: exit status 1");
  EXPECT_EQ(all[0].project_id, "p1");
}

TEST_F(DevServerManagerTest, ChildHoldsNoDescriptorAboveStderrAndGetsPort) {
  // Both files are written before the `exec`, so once the process is called sleep they are
  // complete. The pid stays the same across the `exec`.
  write_file(dir_ / "fds.sh", "#!/bin/sh\necho \"$PORT\" > port.txt\necho $$ > group.pid\nexec sleep 1000\n",
             fs::perms::owner_all);
  const std::uint16_t p = testkit::free_port();
  manager_->start_server("p1", config("./fds.sh", p));
  ASSERT_TRUE(eventually([&] {
    const int pid = group_pid();
    std::string comm;
    // /proc/PID/comm changes from the script's name to "sleep" at the `exec`.
    if (pid > 0) std::ifstream(fmt::format("/proc/{}/comm", pid)) >> comm;
    return comm == "sleep";
  }));
  // sleep opens its locale files for a moment as it starts: an inherited
  // descriptor stays, those go
  std::vector<std::string> fds;
  // The result is dropped on purpose: the comparison below fails with the actual list of
  // descriptors, which says more than a false.
  eventually([&] {
    fds.clear();
    // With an error code, a process that has gone gives an empty listing here instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", group_pid()), ec)) {
      fds.push_back(e.path().filename().string());
    }
    // A directory is listed in no promised order.
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2"};
  });
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::string port;
  std::ifstream(dir_ / "port.txt") >> port;
  EXPECT_EQ(port, std::to_string(p));
}

TEST_F(DevServerManagerTest, ChattyServerIsNeverHeldUpByAFullPipe) {
  // 8 MiB on each stream, far past a pipe's buffer, before the server "runs"
  write_file(dir_ / "chatty.sh",
             "#!/bin/sh\necho $$ > group.pid\nhead -c 8388608 /dev/zero\nhead -c 8388608 /dev/zero >&2\n"
             "exec sleep 1000\n",
             fs::perms::owner_all);
  manager_->start_server("p1", config("./chatty.sh", testkit::free_port()));
  // Each `head` blocks once its pipe is full, so the script reaches sleep only if both streams are
  // drained.
  EXPECT_TRUE(eventually([&] {
    const int pid = group_pid();
    std::string comm;
    if (pid > 0) std::ifstream(fmt::format("/proc/{}/comm", pid)) >> comm;
    return comm == "sleep";
  }));
  // Output on stderr does not turn the server into a failed one.
  EXPECT_EQ(manager_->state_of("p1", "default").status_text(), "running");
}

TEST_F(DevServerManagerTest, AllHundredPortsBusyFallsBackToSystemPort) {
  // 65535 is the highest port, so the search has no next one to try. One more would wrap to 0 in
  // 16 bits, hence the check against 0 below.
  HeldPort held(65535);
  // If another process holds the port, the bind fails but the port is busy all the same, which
  // serves the test as well.
  if (!held.bound() && !is_port_in_use(65535)) GTEST_SKIP() << "port 65535 can be neither held nor reached";
  const std::uint16_t port = manager_->start_server("p1", config("sleep 1000", 65535));
  EXPECT_NE(port, 65535);
  EXPECT_NE(port, 0);
  EXPECT_EQ(manager_->list_project_servers("p1").at(0).url, fmt::format("http://localhost:{}", port));
}

TEST(DevServerDetection, MarkerRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" makes a folder)
    std::optional<std::string> framework;
    std::string command;
    std::uint16_t port;
  };
  // The byte 0xff occurs nowhere in UTF-8, so this package.json is unreadable although it names
  // vite.
  const std::string bad_utf8 = "{\"dependencies\":{\"vite\":\"1\"}} \xff";
  // The rows fix the precedence: vite wins over next, a script that mentions vite is no
  // dependency, and an unreadable package.json lets the next marker decide. Cargo.toml counts even
  // as a folder, while app.py has to mention flask.
  const std::vector<Case> cases = {
      {{{"package.json", R"({"devDependencies":{"vite":"5"}})"}}, "vite", "npm run dev", 5173},
      {{{"package.json", R"({"dependencies":{"next":"14","vite":"5"}})"}}, "vite", "npm run dev", 5173},
      {{{"package.json", R"({"dependencies":{"next":"14"}})"}}, "nextjs", "npm run dev", 3000},
      {{{"package.json", R"({"dependencies":{"react-scripts":"5"}})"}}, "create-react-app", "npm start", 3000},
      {{{"package.json", R"({"scripts":{"build":"vite build"}})"}, {"Cargo.toml", ""}}, "rust", "cargo run", 8080},
      {{{"package.json", bad_utf8}, {"Cargo.toml", ""}}, "rust", "cargo run", 8080},
      {{{"Cargo.toml", "/"}}, "rust", "cargo run", 8080},
      {{{"manage.py", ""}}, "django", "python manage.py runserver", 8000},
      {{{"app.py", "from flask import Flask"}}, "flask", "flask run", 5000},
      {{{"app.py", "print(1)"}, {"go.mod", "module x"}}, "go", "go run .", 8080},
      {{{"index.html", "<p>"}}, "static", "python -m http.server", 8000},
      {{{"README", "hello"}}, std::nullopt, "", 0},
      {{}, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so that no marker is left over from the row before.
    testkit::TempDir dir("corvanta-detect");
    std::string names;
    for (const auto& [name, content] : c.files) {
      names += name + " ";
      if (content == "/") {
        fs::create_directory(dir / name);
      } else {
        write_file(dir / name, content);
      }
    }
    const auto got = detect_dev_server(dir.path());
    SCOPED_TRACE(names);
    // Past this line both sides agree on whether there is a result, so `*c.framework` is safe to
    // read once `got` is set.
    ASSERT_EQ(got.has_value(), c.framework.has_value());
    if (!got) continue;
    EXPECT_EQ(got->framework, *c.framework);
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->url, fmt::format("http://localhost:{}", c.port));
    EXPECT_EQ(got->name, "default");
    EXPECT_EQ(got->working_dir, dir.path().string());
  }
}

TEST(DevServerPortRewrite, Notations) {
  struct Case {
    std::string text;
    std::uint16_t from, to;
    std::string want;
  };
  // A number is replaced when a port notation stands before it and it matches as a whole: from 300
  // to 4000, `localhost:3001` stays and `localhost:300` changes. `-p` counts as such a notation
  // whatever the program, as the mkdir row shows. A bare 3000 stays.
  const std::vector<Case> cases = {
      {"vite --port 3000", 3000, 4000, "vite --port 4000"},
      {"PORT=3000 node s.js", 3000, 4000, "PORT=4000 node s.js"},
      {"APP_PORT=3000", 3000, 4000, "APP_PORT=4000"},
      {"mkdir -p 3000", 3000, 4000, "mkdir -p 4000"},
      {"curl localhost:3000 0.0.0.0:3000 127.0.0.1:3000/x", 3000, 4000,
       "curl localhost:4000 0.0.0.0:4000 127.0.0.1:4000/x"},
      {"localhost:3001 and localhost:300", 300, 4000, "localhost:3001 and localhost:4000"},
      {"localhost:3000 localhost:30001", 3000, 4000, "localhost:4000 localhost:30001"},
      {"serve --port 3000", 3000, 3000, "serve --port 3000"},
      {"nothing here 3000", 3000, 4000, "nothing here 3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_command_port(c.text, c.from, c.to), c.want) << c.text;
}

}  // namespace
}  // namespace corvanta::daemon::dev_server
