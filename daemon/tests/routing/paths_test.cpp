// The resolver of request paths, over every path field the schema marks:
// a token without `*` names registered projects and paths beneath them
// only; the full token names any place.
#include "routing/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/paths.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/request_paths.h"
#include "corvanta/testkit/temp.h"
#include "state/daemon_state.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace pr = corvanta::project_registry;
using corvanta::daemon::DaemonState;
using corvanta::daemon::routing::resolve_request_paths;
using protocol::PathKind;
using protocol::RequestKind;
using protocol::WsRequest;

class RequestPaths : public ::testing::Test {
 protected:
  RequestPaths() {
    fs::create_directories(project / "src");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "other" / ".git");
    corvanta::testkit::write_file(project / "src" / "inside.txt", "inside");
    fs::create_symlink(home / ".ssh", project / "out");
    // the registry names the project through a link: the resolver compares real folders
    fs::create_symlink(project, home / "via-link");
    pr::ProjectRegistry registry;
    pr::ProjectMetadata meta;
    meta.id = kId;
    meta.name = "proj";
    meta.path = (home / "via-link").string();
    registry.projects.emplace(kId, meta);
    state->project_registry = std::make_shared<corvanta::runtime::RwLock<pr::ProjectRegistry>>(std::move(registry));
  }

  // A request of `kind` whose path fields all name the registered project
  // well (its folder, a file inside), but for `field`, which holds `bad`.
  WsRequest request(RequestKind kind, std::string_view field = {}, const std::string& bad = {}) const {
    return corvanta::testkit::request_with_paths(
        kind, [&](const protocol::PathField& f) { return f.field == field ? bad : good(f.kind); });
  }
  WsRequest valid(RequestKind kind) const { return request(kind); }
  std::string good(PathKind kind) const {
    if (kind == PathKind::remote) return "https://example.com/templates/web.git";
    return kind == PathKind::project ? registered() : (project / "src" / "inside.txt").string();
  }
  std::string registered() const { return (home / "via-link").string(); }

  static constexpr const char* kId = "0b6f7c9e-1111-4222-8333-444455556666";
  corvanta::testkit::TempDir home_dir{"corvanta-paths"};
  const fs::path home = fs::canonical(home_dir.path());
  const fs::path project = home / "work" / "proj";
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

std::vector<std::string> texts(WsRequest& r) {
  std::vector<std::string> out;
  for (const auto& v : protocol::request_path_values(r)) out.push_back(*v.value);
  return out;
}

// Every kind with path fields, from the generated table.
std::vector<RequestKind> kinds_with_paths() {
  std::vector<RequestKind> out;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    if (!protocol::request_path_fields(kind).empty()) out.push_back(kind);
  }
  return out;
}

TEST_F(RequestPaths, NarrowTokensNameOnlyRegisteredProjectsAndPathsBeneathThem) {
  const auto kinds = kinds_with_paths();
  ASSERT_GE(kinds.size(), 35u);
  const std::vector<std::string> hostile = {
      (home / "other").string(),         // a repository in no project
      (home / ".ssh").string(),          // the user's keys
      "/",                               // the whole machine
      (project / "out").string(),        // a link out of the project
      (project / ".." / "..").string(),  // climbing out
      "../../other",                     // climbing out, relative
      "~/.ssh",                          // the home folder, as a shell would read it
  };
  std::size_t refused = 0;
  for (RequestKind kind : kinds) {
    const auto name = protocol::request_variant_name(kind);
    SCOPED_TRACE(name);
    const auto fields = protocol::request_path_fields(kind);
    // well named, the request goes on, each project field naming the
    // project's folder as registered
    {
      WsRequest r = valid(kind);
      const bool machine = std::any_of(fields.begin(), fields.end(),
                                       [](const protocol::PathField& f) { return f.kind == PathKind::machine; });
      const auto refusal = resolve_request_paths(r, false, *state);
      EXPECT_EQ(refusal.has_value(), machine)
          << (refusal ? refusal->get_if<protocol::ErrorData>()->message : std::string("admitted"));
      if (!machine) {
        for (const auto& v : protocol::request_path_values(r)) {
          if (v.kind == PathKind::project) {
            EXPECT_EQ(*v.value, registered()) << v.field;
          }
        }
      }
    }
    // each field in turn given each hostile value: refused, naming the field
    for (const protocol::PathField& field : fields) {
      for (const std::string& bad : hostile) {
        WsRequest r = request(kind, field.field, bad);
        WsRequest full_copy = r;
        const std::vector<std::string> sent = texts(full_copy);
        const auto refusal = resolve_request_paths(r, false, *state);
        ASSERT_TRUE(refusal) << field.field << " = " << bad;
        const auto* error = refusal->get_if<protocol::ErrorData>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 400u);
        EXPECT_EQ(error->message.rfind(fmt::format("{}: `{}` ", name, field.field), 0), 0u) << error->message;
        ++refused;
        // the full token names any place, and its request is left as sent
        EXPECT_FALSE(resolve_request_paths(full_copy, true, *state));
        EXPECT_EQ(texts(full_copy), sent);
      }
    }
  }
  EXPECT_GE(refused, kinds.size() * hostile.size());
}

TEST_F(RequestPaths, AProjectIsNamedByItsIdAndMustBeTheRequestsOwn) {
  // by id: the field becomes the registered folder
  WsRequest by_id = request(RequestKind::ListChangedFiles, "project_path", kId);
  EXPECT_FALSE(resolve_request_paths(by_id, false, *state));
  EXPECT_EQ(*protocol::request_path_values(by_id)[0].value, registered());

  // a relative path is taken beneath the request's project
  WsRequest read{{RequestKind::ReadProjectFile, protocol::ReadProjectFileData{kId, "src/inside.txt"}}};
  EXPECT_FALSE(resolve_request_paths(read, false, *state));
  EXPECT_EQ(protocol::record_of<RequestKind::ReadProjectFile>(read)->path, "src/inside.txt");
  WsRequest nobody{{RequestKind::ReadProjectFile, protocol::ReadProjectFileData{"no-such-project", "src/inside.txt"}}};
  EXPECT_TRUE(resolve_request_paths(nobody, false, *state));

  // every request that claims a project by `project_id` has its paths taken
  // in that project only: an id of no project lets none through, even a
  // path inside a registered one
  std::size_t claims = 0;
  for (RequestKind kind : kinds_with_paths()) {
    const auto good_of = [this](const protocol::PathField& f) { return good(f.kind); };
    if (!protocol::request_text(corvanta::testkit::request_with_paths(kind, good_of, kId), "project_id")) continue;
    const auto fields = protocol::request_path_fields(kind);
    if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.kind == PathKind::machine; })) continue;
    const auto name = protocol::request_variant_name(kind);
    SCOPED_TRACE(name);
    ++claims;
    const bool has_folder =
        std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.kind == PathKind::project; });
    struct Case {
      std::string id;
      std::optional<unsigned> code;  // the refusal's, or admitted
    };
    const Case cases[] = {
        {kId, std::nullopt},
        {"no-such-project", has_folder ? 400u : 404u},
        {registered(), has_folder ? 400u : 404u},  // a folder is no id
        {"0B6F7C9E-1111-4222-8333-444455556666", has_folder ? 400u : 404u},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      WsRequest r = corvanta::testkit::request_with_paths(kind, good_of, c.id);
      WsRequest full_copy = r;
      const auto refusal = resolve_request_paths(r, false, *state);
      ASSERT_EQ(refusal.has_value(), c.code.has_value());
      if (c.code) {
        const auto* error = refusal->get_if<protocol::ErrorData>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, *c.code);
        if (!has_folder) {
          EXPECT_EQ(error->message, fmt::format("{}: `project_id` \"{}\" names no registered project", name, c.id));
        }
      }
      EXPECT_FALSE(resolve_request_paths(full_copy, true, *state));
    }
  }
  EXPECT_GE(claims, 8u);

  // a deploy's folder is its project's folder
  WsRequest deploy = valid(RequestKind::DeployProject);
  EXPECT_FALSE(resolve_request_paths(deploy, false, *state));
  auto* data = const_cast<protocol::DeployProjectData*>(protocol::record_of<RequestKind::DeployProject>(deploy));
  data->project_id = kId;
  EXPECT_FALSE(resolve_request_paths(deploy, false, *state));
  data->project_id = "another-project";
  const auto refusal = resolve_request_paths(deploy, false, *state);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->get_if<protocol::ErrorData>()->message,
            "DeployProject: the folder named is not the folder of project \"another-project\"");
}

TEST_F(RequestPaths, ARepositoryAddressOfANarrowTokenNamesAnotherMachine) {
  const std::pair<std::string, bool> cases[] = {
      {"https://github.com/corvanta/templates.git", true},
      {"http://git.example/x", true},
      {"ssh://git@example.com/x.git", true},
      {"git://example.com/x", true},
      {"git@github.com:corvanta/templates.git", true},
      {(home / "other").string(), false},
      {"file://" + (home / "other").string(), false},
      {"./other", false},
      {"https:///other", false},
      {"ext::sh -c touch% /tmp/x", false},
      {"-uhelp@x:y", false},
      {"ssh://-oProxyCommand=touch%20x/y", false},
      {"ssh://-oProxyCommand=touch%20x@example.com/y", false},
      {"ssh://git@-oProxyCommand=touch%20x/y", false},
      {"a/b@c:d", false},
      {"", false},
  };
  for (const auto& [url, admitted] : cases) {
    WsRequest r = request(RequestKind::ScanPluginSecurity, "repo_url", url);
    EXPECT_EQ(!resolve_request_paths(r, false, *state), admitted) << url;
    EXPECT_FALSE(resolve_request_paths(r, true, *state)) << url;
  }
}

}  // namespace
