// The listening-port reader on canned lsof listings and the script scan of
// fixture folders.

#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/testkit/temp.h"
#include "handlers/dev_server/dev_server.h"

namespace corvanta::daemon::handlers::dev_server {
namespace {

namespace fs = std::filesystem;

// Checks the two readers behind the dev-server handlers without a daemon: one turns lsof text into
// port records, the other turns a folder into a list of runnable scripts. Both results are
// flattened to strings, ports_text doing so for the records, so that one comparison covers content
// and order together.
std::string ports_text(const std::vector<protocol::MachinePortInfo>& ports) {
  std::string s;
  for (const auto& p : ports) s += fmt::format("{} {} {} {}\n", p.port, p.pid, p.process_name, p.address);
  return s;
}

TEST(ListeningPorts, ReadsLsofLines) {
  struct Case {
    std::string listing, want;
  };
  const std::string head = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  // The same process on the same port over IPv4 and IPv6 gives one row, the first. A pid that is
  // no number becomes 0, while a "*" port or a short line is dropped. Rows are sorted by port; two
  // processes on port 3000 both stay.
  const std::vector<Case> cases = {
      {head + "node 4242 me 23u IPv4 0x1 0t0 TCP 127.0.0.1:5173 (LISTEN)\n"
              "node 4242 me 24u IPv6 0x2 0t0 TCP [::1]:5173 (LISTEN)\n",
       "5173 4242 node 127.0.0.1:5173\n"},
      {head + "odd x me 3u IPv4 0x1 0t0 TCP *:7000 (LISTEN)\r\n", "7000 0 odd *:7000\n"},
      {head + "star 1 me 3u IPv4 0x1 0t0 TCP 127.0.0.1:* (LISTEN)\n", ""},
      {head + "short 1 me 3u IPv4\n", ""},
      {head + "b 2 me 3u IPv4 0x1 0t0 TCP *:8080 (LISTEN)\n"
              "a 1 me 3u IPv4 0x1 0t0 TCP *:5173 (LISTEN)\n"
              "c 3 me 3u IPv4 0x1 0t0 TCP *:3000 (LISTEN)\n"
              "d 4 me 3u IPv4 0x1 0t0 TCP *:3000 (LISTEN)\n",
       "3000 3 c *:3000\n3000 4 d *:3000\n5173 1 a *:5173\n8080 2 b *:8080\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ports_text(read_listening_ports(c.listing)), c.want) << c.listing;
}

TEST(ProjectScripts, NpmThenMakeThenShell) {
  testkit::TempDir dir("corvanta-scripts");
  // "dev" must come out ahead of "test" although the file has it second, and the member n is
  // dropped because its value is no string.
  std::ofstream(dir / "package.json") << R"({"scripts":{"test":"jest","dev":"vite","n":1}})";
  // Targets keep the file's order. The recipe line, .PHONY and the comment with a colon give none,
  // while the bare line "clean" counts.
  std::ofstream(dir / "Makefile") << "build: deps\n\tgo build\n.PHONY: build\n# note: x\nrun-dev:\nclean\n";
  std::ofstream(dir / "dev.sh") << "#!/bin/sh\n";
  std::ofstream(dir / "setup.sh") << "#!/bin/sh\n";
  // Every trailing ".sh" is taken off the name, giving "x", but the command keeps the full file
  // name.
  std::ofstream(dir / "x.sh.sh") << "#!/bin/sh\n";
  fs::permissions(dir / "dev.sh", fs::perms::owner_all);
  fs::permissions(dir / "x.sh.sh", fs::perms::owner_all);
  // Without the execute bit a shell file is not offered, so setup.sh is absent from the expected
  // list.
  fs::permissions(dir / "setup.sh", fs::perms::owner_read | fs::perms::owner_write);

  const auto r = handle_scan_project_scripts(dir.path());
  const auto* data = r.get_if<protocol::ProjectScriptsData>();
  ASSERT_NE(data, nullptr);
  std::vector<std::string> got;
  for (const auto& s : data->scripts) got.push_back(s.kind + " " + s.name + " " + s.command);
  // the folder's own order for the shell files
  std::sort(got.begin() + 5, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"npm dev npm run dev", "npm test npm run test", "make build make build",
                                           "make run-dev make run-dev", "make clean make clean", "shell dev ./dev.sh",
                                           "shell x ./x.sh.sh"}));

  testkit::TempDir empty("corvanta-scripts");
  EXPECT_TRUE(handle_scan_project_scripts(empty.path()).get_if<protocol::ProjectScriptsData>()->scripts.empty());
  // A missing folder is answered like an empty one: an empty list, not an error.
  EXPECT_TRUE(handle_scan_project_scripts(empty / "missing").get_if<protocol::ProjectScriptsData>()->scripts.empty());
}

}  // namespace
}  // namespace corvanta::daemon::handlers::dev_server
