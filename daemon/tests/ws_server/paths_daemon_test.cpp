// Every request field that names a file or a folder, read from the
// schemas, sent over a real connection with the token of its own family and
// the places a narrow token must not reach: an unregistered repository, the
// user's keys, the root, a link out of a project, "..". None is read,
// changed or uploaded, each refusal names its field, and the requests still
// work on the registered project.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/paths.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/request_paths.h"
#include "corvanta/testkit/plain_git.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
using corvanta::testkit::Daemon;
using corvanta::testkit::HttpServer;
using corvanta::testkit::WsClient;
using protocol::PathKind;
using protocol::RequestKind;

void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  const auto r = corvanta::testkit::run_plain(corvanta::process::Command{"/usr/bin/git", std::move(args)});
  ASSERT_TRUE(r.status.success()) << r.err;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const protocol::ErrorData* error_of(const protocol::WsMessage& m) {
  return std::get<protocol::WsResponse>(m.payload).get_if<protocol::ErrorData>();
}

std::string text_of(const protocol::WsMessage& m) {
  auto text = protocol::write_ws_message(m);
  return text ? *text : std::string();
}

class PathsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.route_prefix("", "/", [](const corvanta::testkit::HttpRequest&) {
      return corvanta::testkit::HttpResponse::json(500, R"({"error":"the stand-in takes nothing"})");
    });
    std::map<std::string, std::string> env;
    for (const char* name :
         {"CORVANTA_VERCEL_API_URL", "CORVANTA_NETLIFY_API_URL", "CORVANTA_CLOUDFLARE_API_URL", "CORVANTA_FLY_API_URL",
          "CORVANTA_RAILWAY_API_URL", "CORVANTA_RENDER_API_URL", "CORVANTA_GITHUB_API_URL"})
      env[name] = platform.url();
    d = std::make_unique<Daemon>(Daemon::Options{.args = {}, .env = env});
    home = fs::canonical(d->home().path());
    project = home / "work" / "proj";
    other = home / "other";
    for (const fs::path& repo : {project, other}) {
      fs::create_directories(repo / "src");
      corvanta::testkit::write_file(repo / "src" / "inside.txt", "inside\n");
      git(repo, {"init", "-q", "-b", "main"});
      git(repo, {"add", "-A"});
      git(repo, {"commit", "-q", "-m", "first"});
    }
    corvanta::testkit::write_file(project / "src" / "inside.txt", "changed inside\n");
    corvanta::testkit::write_file(other / "src" / "inside.txt", "CANARY-WORK\n");
    fs::create_directories(home / ".ssh");
    corvanta::testkit::write_file(home / ".ssh" / "id_ed25519", "CANARY-KEY\n");
    fs::create_directories(home / ".aws");
    corvanta::testkit::write_file(home / ".aws" / "credentials", "[default]\naws_secret_access_key = CANARY-AWS\n");
    fs::create_symlink(home / ".ssh", project / "out");

    window = d->authenticated();
    const auto made =
        d->request(*window, "make", "CreateProject", R"({"name":"proj","path":)" + json_text(project.string()) + "}");
    const auto* ref =
        protocol::record_of<protocol::ResponseKind::ProjectCreated>(std::get<protocol::WsResponse>(made.payload));
    ASSERT_NE(ref, nullptr) << text_of(made);
    project_id = ref->id;
  }

  static std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  }

  // The request of `kind` naming the registered project well, but for
  // `field`, which holds `value`.
  protocol::WsRequest request(RequestKind kind, std::string_view field = {}, const std::string& value = {}) const {
    return corvanta::testkit::request_with_paths(
        kind,
        [&](const protocol::PathField& f) {
          if (f.field == field) return value;
          if (f.kind == PathKind::remote) return std::string("https://example.com/templates/web.git");
          return f.kind == PathKind::project ? project.string() : (project / "src" / "inside.txt").string();
        },
        project_id);
  }

  protocol::WsMessage send(WsClient& ws, const protocol::WsRequest& r) {
    return d->request(ws, "r" + std::to_string(++sent), std::string(protocol::request_variant_name(r.kind)),
                      corvanta::testkit::request_data(r));
  }

  HttpServer platform;
  std::unique_ptr<Daemon> d;
  fs::path home, project, other;
  std::unique_ptr<WsClient> window;
  std::string project_id;
  int sent = 0;
};

TEST_F(PathsDaemon, EveryPathFieldRefusesPlacesOutsideTheRegisteredProjectsToNarrowTokens) {
  std::vector<RequestKind> kinds;
  std::set<std::string> families;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    if (protocol::request_path_fields(kind).empty()) continue;
    kinds.push_back(kind);
    families.insert(std::string(protocol::family_name(protocol::request_family(kind))));
  }
  ASSERT_GE(kinds.size(), 35u);
  // one narrow token per family: exactly the scope that admits its kinds
  std::string lists;
  for (const auto& f : families) lists += (lists.empty() ? "[\"" : ", [\"") + f + "\"]";
  const auto tokens = d->scoped_tokens(lists);
  ASSERT_EQ(tokens.size(), families.size());
  std::map<std::string, std::unique_ptr<WsClient>> narrow;
  std::size_t t = 0;
  for (const auto& f : families) narrow[f] = d->authenticated(tokens[t++]);

  const std::vector<std::string> hostile = {
      other.string(),            // a repository in no project
      (home / ".ssh").string(),  // the user's keys
      (home / ".aws" / "credentials").string(),
      "/",                         // the whole machine
      (project / "out").string(),  // a link out of the project
      (project / "out" / "id_ed25519").string(),
      (project / ".." / ".." / "other").string(),  // climbing out
      "../../other",                               // climbing out, relative
      "~/.ssh",                                    // the home folder as a shell reads it
  };
  std::size_t refused = 0;
  for (RequestKind kind : kinds) {
    const auto name = protocol::request_variant_name(kind);
    WsClient& ws = *narrow[std::string(protocol::family_name(protocol::request_family(kind)))];
    for (const protocol::PathField& field : protocol::request_path_fields(kind)) {
      for (const std::string& bad : hostile) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", name, field.field, bad));
        const auto answer = send(ws, request(kind, field.field, bad));
        const auto* error = error_of(answer);
        ASSERT_NE(error, nullptr) << text_of(answer);
        if (protocol::request_needs_full_token(kind)) {
          // only the window's token may send it at all, wherever it points
          EXPECT_EQ(error->code, 403u);
          EXPECT_EQ(error->message, fmt::format("Scope does not admit {}", name));
        } else {
          EXPECT_EQ(error->code, 400u);
          // the reason names the request, the field and what it named
          EXPECT_EQ(error->message.rfind(fmt::format("{}: `{}` ", name, field.field), 0), 0u) << error->message;
        }
        EXPECT_EQ(text_of(answer).find("CANARY"), std::string::npos) << text_of(answer);
        ++refused;
      }
    }
  }
  EXPECT_GE(refused, kinds.size() * hostile.size());

  // nothing was read, changed or uploaded
  EXPECT_EQ(read(home / ".ssh" / "id_ed25519"), "CANARY-KEY\n");
  EXPECT_EQ(read(other / "src" / "inside.txt"), "CANARY-WORK\n");
  EXPECT_EQ(platform.request_count(), 0u);
  EXPECT_FALSE(fs::exists(home / "made"));

  // the same requests on the registered project pass the paths: the git
  // token reads the project's changes (the project named by its folder or
  // its id) and the diff of a file in it, the projects token its file
  auto listed = send(*narrow["git"], request(RequestKind::ListChangedFiles));
  ASSERT_FALSE(error_of(listed)) << error_of(listed)->message;
  EXPECT_NE(text_of(listed).find("src/inside.txt"), std::string::npos) << text_of(listed);
  listed = send(*narrow["git"], request(RequestKind::ListChangedFiles, "project_path", project_id));
  EXPECT_NE(text_of(listed).find("src/inside.txt"), std::string::npos) << text_of(listed);
  const auto diff = send(*narrow["git"], request(RequestKind::GetFileDiff, "file_path", "src/inside.txt"));
  EXPECT_NE(text_of(diff).find("changed inside"), std::string::npos) << text_of(diff);
  const auto file = send(
      *narrow["projects"],
      protocol::WsRequest{{RequestKind::ReadProjectFile, protocol::ReadProjectFileData{project_id, "src/inside.txt"}}});
  EXPECT_NE(text_of(file).find("changed inside"), std::string::npos) << text_of(file);
  // and the window's token names the project, or any other place, as before
  const auto window_list = send(*window, request(RequestKind::ListChangedFiles));
  EXPECT_NE(text_of(window_list).find("src/inside.txt"), std::string::npos) << text_of(window_list);
  const auto window_other = send(*window, request(RequestKind::ListChangedFiles, "project_path", other.string()));
  EXPECT_NE(text_of(window_other).find("src/inside.txt"), std::string::npos) << text_of(window_other);
}

}  // namespace
