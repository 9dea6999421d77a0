// The Docker host provider against a real sshd on 127.0.0.1, started by the
// test with its own host key, authorized key and a stand-in `docker` first
// on the session's PATH (it logs its arguments and reports a running
// container); real ssh, rsync and scp on this side.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "deploy/deploy.h"
#include "deploy/docker.h"

namespace corvanta::daemon::deploy {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASSERT macros need a void function, so this records the failure with the program's stderr and
// returns the result. The caller's ASSERT_TRUE then ends SetUp at the first command that failed.
bool run_ok(process::Command c) {
  auto r = process::run(c);
  EXPECT_TRUE(r.status.success()) << c.program << ": " << r.err;
  return r.status.success();
}

// gtest builds a new object for each test, so keys, port, sshd and project are never shared
// between tests. Tests may therefore rewrite the docker script or known_hosts without restoring
// them.
class DockerOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd") || ::geteuid() != 0) GTEST_SKIP() << "needs sshd, run as root";
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // sshd's own privilege-separation folder
    fs::create_directories(home_.home() / ".ssh");
    fs::create_directories(dir_ / "bin");
    // The host key must exist before sshd starts, and its public half is later written to
    // known_hosts. The empty -N passphrase keeps ssh-keygen from prompting.
    ASSERT_TRUE(run_ok({"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "hostkey").string()}}));
    ASSERT_TRUE(run_ok({"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key_.string()}}));
    fs::copy_file(key_.string() + ".pub", dir_ / "authorized_keys");
    // The script logs its working folder as well as its arguments, which lets a test prove that
    // the command ran inside the remote path. It prints the same JSON whatever the arguments are,
    // so the answer also serves `compose ps`.
    testkit::write_file(dir_ / "bin" / "docker", "#!/bin/sh\necho \"$PWD: $*\" >> '" + (dir_ / "docker.log").string() +
                                                     "'\necho '{\"State\":\"running\"}'\n");
    fs::permissions(dir_ / "bin" / "docker", fs::perms::owner_all);
    port_ = testkit::free_port();
    // StrictModes is off because sshd would otherwise check owner and mode of the folders leading
    // to authorized_keys, which here lie in a temporary directory. SetEnv puts the script's folder
    // ahead of /usr/bin for the session, independently of the PATH the test process has.
    testkit::write_file(
        dir_ / "sshd_config",
        "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "hostkey").string() +
            "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
            "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
            "PermitRootLogin prohibit-password\nPidFile " +
            (dir_ / "sshd.pid").string() + "\nSubsystem sftp internal-sftp\nSetEnv PATH=" + (dir_ / "bin").string() +
            ":/usr/bin:/bin\n");
    // sshd goes to the background once it listens
    ASSERT_TRUE(run_ok({"/usr/sbin/sshd", {"-f", (dir_ / "sshd_config").string(), "-E", (dir_ / "sshd.log").string()}}));
    // OpenSSH looks up a host on a port other than 22 as "[host]:port", so the brackets are
    // required. The rest of the entry is the public key file as ssh-keygen wrote it.
    testkit::write_file(home_.home() / ".ssh" / "known_hosts",
                        "[127.0.0.1]:" + std::to_string(port_) + " " + read_text(dir_ / "hostkey.pub"));
    fs::create_directories(project_ / "sub");
    // .git, node_modules and the two .env files are bait: the tests expect a.txt, sub/b.txt and
    // the compose file to arrive and none of these. The second .env sits in a subfolder, so
    // excluding only the top-level one would show up.
    fs::create_directories(project_ / ".git");
    fs::create_directories(project_ / "web" / "node_modules");
    testkit::write_file(project_ / "docker-compose.yml", "services: {}\n");
    testkit::write_file(project_ / "a.txt", "a");
    testkit::write_file(project_ / "sub" / "b.txt", "b");
    testkit::write_file(project_ / ".env", "SECRET=1");
    testkit::write_file(project_ / "web" / ".env", "SECRET=2");
    testkit::write_file(project_ / ".git" / "HEAD", "ref");
    testkit::write_file(project_ / "web" / "node_modules" / "m.js", "m");
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped or failed SetUp too. No pid file may exist then;
    // read_text gives an empty string for it, and the check keeps std::stoi from throwing.
    const std::string pid = read_text(dir_ / "sshd.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  }

  // Leaves out "username" and "url", so the tests also cover the defaults: user root and an
  // address built from the host.
  std::map<std::string, std::string> extra(const fs::path& remote) const {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(port_)},
            {"ssh_key_path", key_.string()},
            {"remote_path", remote.string()}};
  }
  std::unique_ptr<DeployProvider> make() const {
    return create_provider(nullptr, DeployPlatform::Docker, DeploySettings{});
  }
  // Every file under `folder`, relative, sorted.
  static std::string tree(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator does not descend into linked folders, while is_regular_file follows a link to a
    // file. A linked folder is thus missing from the result, and tests that care about one must
    // check for it separately. A folder that doesn't exist makes this throw.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) names.push_back(fs::relative(it->path(), folder).string());
    std::sort(names.begin(), names.end());
    std::string out;
    // Each name is followed by a blank, the last one too, which is why the expected strings end in
    // one.
    for (const auto& n : names) out += n + " ";
    return out;
  }

  // Members are initialised in the order they are declared: key_ is built from home_ and project_
  // from dir_, so these two must stay first.
  testkit::TestHome home_;
  testkit::TempDir dir_;
  // a blank and a quote: the key stays one word in rsync's shell text too
  fs::path key_ = home_.home() / ".ssh" / "id deploy's";
  fs::path project_ = dir_ / "project";
  std::uint16_t port_ = 0;
};

TEST_F(DockerOverSsh, RsyncMirrorsTheProjectAndComposeStartsIt) {
  // The blank and the quote check that the path survives quoting in the remote shell, for the copy
  // and for compose alike.
  const fs::path remote = dir_ / "srv" / "my app's";
  fs::create_directories(remote);
  // Two files with opposite fates: the server's own .env must be neither deleted nor replaced by
  // the project's, while old.txt has no counterpart in the project and must go.
  testkit::write_file(remote / ".env", "KEEP");
  testkit::write_file(remote / "old.txt", "gone after the copy");
  auto docker = make();
  const auto r = docker->deploy({project_.string(), key_.string(), "n", extra(remote)});
  EXPECT_EQ(r.platform, "docker");
  EXPECT_EQ(r.status, DeployStatus::Ready);
  EXPECT_EQ(r.url, "http://127.0.0.1:80");
  EXPECT_EQ(tree(remote), ".env a.txt docker-compose.yml sub/b.txt ");
  EXPECT_EQ(read_text(remote / ".env"), "KEEP");
  // Compares the whole log, so it has to come before the status and log queries below, which
  // append lines of their own.
  EXPECT_EQ(read_text(dir_ / "docker.log"),
            remote.string() + ": compose -f docker-compose.yml up -d --build --remove-orphans\n");

  // a port other than 22 travels in the id, and status and logs use it
  auto target = docker::target_of(r.platform_deploy_id, key_.string());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->port, port_);
  EXPECT_EQ(target->user, "root");
  EXPECT_EQ(target->remote_path, remote.string());
  EXPECT_EQ(docker->get_status(r.platform_deploy_id, key_.string()), DeployStatus::Ready);
  EXPECT_EQ(docker->get_logs(r.platform_deploy_id, key_.string()), std::vector<std::string>{R"({"State":"running"})"});
  EXPECT_NE(read_text(dir_ / "docker.log").find(remote.string() + ": compose ps --format json"), std::string::npos);
  // the folder is gone: cd fails
  const std::string missing = docker::deploy_id_of({"127.0.0.1", "root", "", (dir_ / "nowhere").string(), port_});
  EXPECT_EQ(docker->get_status(missing, key_.string()), DeployStatus::Failed);

  // a server that stops answering: the status check ends at the query
  // limit and knows nothing, not after the deploy's 15 minutes
  testkit::write_file(dir_ / "bin" / "docker", "#!/bin/sh\nsleep 20\necho running\n");
  DeploySettings quick;
  // Two seconds against the script's sleep of 20: the query must give up long before "running" is
  // printed.
  quick.query_timeout = std::chrono::seconds(2);
  EXPECT_EQ(create_provider(nullptr, DeployPlatform::Docker, quick)->get_status(r.platform_deploy_id, key_.string()),
            DeployStatus::Unknown);
}

TEST_F(DockerOverSsh, WithoutRsyncScpSendsAStagingCopyWithoutSecrets) {
  // a PATH with ssh and scp but no rsync
  fs::create_directories(dir_ / "no-rsync");
  // Links to just these two programs make rsync impossible to find locally, even on a machine that
  // has it installed.
  fs::create_symlink("/usr/bin/ssh", dir_ / "no-rsync" / "ssh");
  fs::create_symlink("/usr/bin/scp", dir_ / "no-rsync" / "scp");
  testkit::ScopedEnv path("PATH", (dir_ / "no-rsync").string());
  // a temporary folder of this test's own: other deploys make copies too
  fs::create_directories(dir_ / "tmp");
  testkit::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  // Not created beforehand, unlike in the rsync test, so the deploy has to make the folder itself.
  const fs::path remote = dir_ / "srv" / "scp 'copy";
  // a link out of the project: scp -r would send what it points at
  fs::create_directories(dir_ / "outside");
  testkit::write_file(dir_ / "outside" / "id_key", "private");
  fs::create_directory_symlink(dir_ / "outside", project_ / "keys");
  auto docker = make();
  auto config_extra = extra(remote);
  // An explicit url is returned as it stands in place of the one derived from the host.
  config_extra["url"] = "https://app.example";
  const auto r = docker->deploy({project_.string(), key_.string(), "n", config_extra});
  EXPECT_EQ(r.url, "https://app.example");
  EXPECT_EQ(tree(remote), "a.txt docker-compose.yml sub/b.txt ");
  for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvanta-deploy-")) << "the staging copy is removed";
}

// rsync sends what a walk beneath the project copied: neither what a link
// leads to nor the daemon's token under another name reaches the server.
TEST_F(DockerOverSsh, RsyncSendsNoLinkOutAndNotTheDaemonsToken) {
  const fs::path remote = dir_ / "srv" / "app";
  fs::create_directories(remote);
  fs::create_directories(home_.home() / ".corvanta");
  testkit::write_file(home_.home() / ".corvanta" / "daemon.token", "daemon-token-secret");
  // A hard link is an ordinary file with nothing in its name or type pointing to the token, so
  // skipping symlinks alone would still send it. Creating it requires the home and the project to
  // be on the same file system.
  fs::create_hard_link(home_.home() / ".corvanta" / "daemon.token", project_ / "sub" / "token.txt");
  fs::create_directories(dir_ / "outside");
  testkit::write_file(dir_ / "outside" / "id_key", "private");
  fs::create_directory_symlink(dir_ / "outside", project_ / "keys");
  // One link to a folder and one to a file, since a copy can treat the two differently.
  fs::create_symlink(dir_ / "outside" / "id_key", project_ / "key.txt");
  make()->deploy({project_.string(), key_.string(), "n", extra(remote)});
  EXPECT_EQ(tree(remote), "a.txt docker-compose.yml sub/b.txt ");
  // symlink_status looks at the link itself, so a link that arrived is noticed even if its target
  // can't be reached. tree() would not list this one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "keys")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "key.txt")));
}

TEST_F(DockerOverSsh, AFailedBuildsLongOutputKeepsItsEnd) {
  // 3 MiB of build noise, then the reason, then a failure
  testkit::write_file(
      dir_ / "bin" / "docker",
      "#!/bin/sh\nhead -c 3145728 /dev/zero | tr '\\0' 'x'\necho\necho 'the reason it failed'\nexit 1\n");
  fs::permissions(dir_ / "bin" / "docker", fs::perms::owner_all);
  const fs::path remote = dir_ / "srv" / "app";
  fs::create_directories(remote);
  std::string error;
  try {
    make()->deploy({project_.string(), key_.string(), "n", extra(remote)});
  } catch (const DeployError& e) {
    error = e.what();
  }
  // The message has to keep both ends: the exit code at the front and the reason from the last
  // line of output, with a marker for the cut between them. The output is over 3,145,728 bytes, so
  // staying under 1,100,000 shows that the middle was dropped.
  EXPECT_TRUE(error.starts_with("docker compose failed with exit code 1.")) << error.substr(0, 200);
  EXPECT_NE(error.find("the reason it failed"), std::string::npos);
  EXPECT_NE(error.find(" bytes cut ...]"), std::string::npos);
  EXPECT_LT(error.size(), 1'100'000u);
}

TEST_F(DockerOverSsh, AnUnknownHostKeyStopsTheDeployBeforeAnythingIsCopied) {
  // Emptying the file after SetUp leaves the server running and the login key valid, so the
  // unknown host key is the one thing that can stop the connection.
  testkit::write_file(home_.home() / ".ssh" / "known_hosts", "");
  const fs::path remote = dir_ / "srv" / "app";
  std::string error;
  try {
    make()->deploy({project_.string(), key_.string(), "n", extra(remote)});
  } catch (const DeployError& e) {
    error = e.what();
  }
  EXPECT_TRUE(error.starts_with("SSH connection test failed: ")) << error;
  EXPECT_NE(error.find("Host key verification failed"), std::string::npos) << error;
  // The folder was never created by the test, so its absence shows that the deploy stopped before
  // preparing the target.
  EXPECT_FALSE(fs::exists(remote));
}

TEST(DockerTargets, RefusalsComeBeforeAnyProgramStarts) {
  testkit::TempDir dir;
  fs::create_directories(dir / "p");
  // An empty compose file is enough to get past the check for one, so the cases below reach the
  // validation of host, user and path.
  testkit::write_file(dir / "p" / "compose.yaml", "");
  fs::create_directories(dir / "none");
  // no program can be found: a refusal is the only possible answer
  testkit::ScopedEnv path("PATH", (dir / "none").string());
  const std::map<std::string, std::string> good = {{"host", "h"}, {"ssh_key_path", "/k"}, {"remote_path", "/srv/app"}};
  // `change` is laid over `good`, so a row names just the values it is about.
  struct Case {
    std::map<std::string, std::string> change;
    std::string expected;
  };
  // The last row is the counterpart to the refusals: /home/bob/ is refused, but /home/bob/app
  // passes and gets as far as starting ssh, which fails because PATH leads to an empty folder.
  const Case cases[] = {
      {{{"host", "-oProxyCommand=touch x"}}, "Docker/VPS deploy: invalid host"},
      {{{"host", "a b"}}, "Docker/VPS deploy: invalid host"},
      {{{"host", "u@h"}}, "Docker/VPS deploy: invalid host"},
      {{{"host", "h\n"}}, "Docker/VPS deploy: invalid host"},
      {{{"username", "-l"}}, "Docker/VPS deploy: invalid username"},
      {{{"username", "a\tb"}}, "Docker/VPS deploy: invalid username"},
      {{{"remote_path", "/"}}, "Docker/VPS deploy: refusing remote path /"},
      {{{"remote_path", "/opt"}}, "Docker/VPS deploy: refusing remote path /opt"},
      {{{"remote_path", "/root"}}, "Docker/VPS deploy: refusing remote path /root"},
      {{{"remote_path", "/home/bob/"}}, "Docker/VPS deploy: refusing remote path /home/bob/"},
      {{{"remote_path", "/opt/../etc"}}, "Docker/VPS deploy: refusing remote path /opt/../etc"},
      {{{"remote_path", "/opt/./x"}}, "Docker/VPS deploy: refusing remote path /opt/./x"},
      {{{"remote_path", "srv/app"}}, "Docker/VPS deploy: refusing remote path srv/app"},
      {{{"remote_path", "/srv/app"}, {"host", ""}}, "Docker/VPS deploy: invalid host"},
      {{{"remote_path", "/home/bob/app"}}, "Failed to run SSH command: echo ok"},
  };
  auto docker = create_provider(nullptr, DeployPlatform::Docker, DeploySettings{});
  for (const auto& c : cases) {
    auto e = good;
    for (const auto& [k, v] : c.change) e[k] = v;
    // Stays empty if nothing is thrown, and then fails the comparison, since no expected text is
    // empty.
    std::string got;
    try {
      docker->deploy({(dir / "p").string(), "", "n", e});
    } catch (const DeployError& err) {
      got = err.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  // The first row lacks both values and expects the complaint about host, which fixes the order of
  // the checks.
  const std::pair<std::map<std::string, std::string>, std::string> missing[] = {
      {{}, "Docker/VPS deploy requires 'host' in extra config"},
      {{{"host", "h"}}, "Docker/VPS deploy requires 'ssh_key_path' in extra config"},
  };
  for (const auto& [e, expected] : missing) {
    try {
      docker->deploy({(dir / "p").string(), "", "n", e});
      ADD_FAILURE() << expected;
    } catch (const DeployError& err) {
      EXPECT_EQ(std::string(err.what()), expected);
    }
  }
  try {
    docker->deploy({(dir / "none").string(), "", "n", good});
  } catch (const DeployError& err) {
    EXPECT_EQ(std::string(err.what()), "No docker-compose file found in " + (dir / "none").string() +
                                           ". Expected docker-compose.yml, compose.yml, or similar.");
  }
  // status and logs of ids that name what a deploy refuses start nothing either
  EXPECT_EQ(docker->get_status("-oProxyCommand=x:_opt_app", "/k"), DeployStatus::Unknown);
  // Without a colon and a folder part the id can't be split. get_logs reports that as a log line
  // instead of throwing.
  EXPECT_EQ(docker->get_logs("server1", "/k"), std::vector<std::string>{"Invalid deploy ID format"});
  // What gets validated is a path: an empty regular file passes and a folder does not, so the
  // content plays no part.
  EXPECT_TRUE(docker->validate_token((dir / "p" / "compose.yaml").string()));
  EXPECT_FALSE(docker->validate_token((dir / "p").string()));
}

// Checks both directions: the target must give exactly this id, and the id must give back the same
// target. The key path is not part of the id; the caller supplies it again to target_of.
TEST(DockerTargets, TheDeployIdCarriesUserPortAndEveryFolderName) {
  struct Case {
    docker::SshTarget target;
    std::string id;
  };
  // Slashes become underscores. Root on port 22 with a plain path gets the short form; otherwise
  // user and port are written out, and a literal "_" becomes %5F and "%" becomes %25. So
  // /srv/a%5Fb turns into _srv_a%255Fb and decodes to the original text, not to a_b. The IPv6 rows
  // show that the id can't be split at its first colon.
  const Case cases[] = {
      {{"server1", "root", "", "/opt/my-app", 22}, "server1:_opt_my-app"},
      {{"server1", "root", "", "/opt/my_app", 22}, "root@server1#22:_opt_my%5Fapp"},
      {{"h", "deploy", "", "/srv/a%5Fb", 2222}, "deploy@h#2222:_srv_a%255Fb"},
      {{"h", "root", "", "/srv/x y", 2200}, "root@h#2200:_srv_x y"},
      {{"::1", "root", "", "/opt/app", 22}, "::1:_opt_app"},
      {{"fe80::2", "deploy", "", "/opt/a_b", 2222}, "deploy@fe80::2#2222:_opt_a%5Fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docker::deploy_id_of(c.target), c.id);
    const auto back = docker::target_of(c.id, "/k");
    ASSERT_TRUE(back) << c.id;
    EXPECT_EQ(back->host, c.target.host);
    EXPECT_EQ(back->user, c.target.user);
    EXPECT_EQ(back->port, c.target.port);
    EXPECT_EQ(back->remote_path, c.target.remote_path);
  }
  // An id that names a user must also carry a port, and 99999 is above the highest port, 65535.
  EXPECT_FALSE(docker::target_of("u@h:_x", "/k"));
  EXPECT_FALSE(docker::target_of("u@h#99999:_x", "/k"));
  // Inside single quotes the shell has no escape, so the quote is written by closing the word,
  // adding \' and opening it again.
  EXPECT_EQ(docker::shell_word("my app's"), R"('my app'\''s')");
}

}  // namespace
}  // namespace corvanta::daemon::deploy
