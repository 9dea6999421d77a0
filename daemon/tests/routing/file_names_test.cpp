// Every path field of every request, from the generated table, takes a file
// name that is not UTF-8 in the file-name form: it reads back as the name's
// bytes, resolves beneath its project as those bytes, and is written again
// in the same form; a text that is no name's form does not read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/paths.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/testkit/request_paths.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/file_name.h"
#include "corvanta/text/utf8.h"
#include "routing/paths.h"
#include "state/daemon_state.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace pr = corvanta::project_registry;
namespace text = corvanta::text;
using corvanta::daemon::DaemonState;
using corvanta::daemon::routing::resolve_request_paths;
using protocol::PathKind;
using protocol::RequestKind;
using protocol::WsRequest;
using ::testing::HasSubstr;

constexpr const char* kId = "0b6f7c9e-1111-4222-8333-444455556666";
const std::string kLatin = "latin\xE9.txt";

class FileNamePaths : public ::testing::Test {
 protected:
  FileNamePaths() {
    fs::create_directories(project);
    corvanta::testkit::write_file(project / kLatin, "one\n");
    pr::ProjectRegistry registry;
    pr::ProjectMetadata meta;
    meta.id = kId;
    meta.name = "proj";
    meta.path = project.string();
    registry.projects.emplace(kId, meta);
    state->project_registry = std::make_shared<corvanta::runtime::RwLock<pr::ProjectRegistry>>(std::move(registry));
  }

  // The bytes each kind of field is given.
  std::string bytes_of(PathKind kind) const {
    if (kind == PathKind::remote) return "https://example.com/templates/web.git";
    return kind == PathKind::project ? project.string() : (project / kLatin).string();
  }

  corvanta::testkit::TempDir home_dir{"corvanta-names"};
  const fs::path project = fs::canonical(home_dir.path()) / "proj";
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST_F(FileNamePaths, EveryRequestsPathsTakeANameThatIsNotUtf8) {
  std::size_t named = 0;
  for (std::size_t i = 0; i < protocol::request_kind_count; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    const auto fields = protocol::request_path_fields(kind);
    if (fields.empty()) continue;
    SCOPED_TRACE(protocol::request_variant_name(kind));
    const auto form = [&](const protocol::PathField& f) { return text::file_name_text(bytes_of(f.kind)); };
    WsRequest r = corvanta::testkit::request_with_paths(kind, form);
    for (const auto& v : protocol::request_path_values(r)) {
      EXPECT_EQ(*v.value, bytes_of(v.kind)) << v.field;
      named += v.kind == PathKind::beneath;
    }
    // written again: UTF-8 text, the bytes in the name's form
    const std::string sent = corvanta::testkit::request_text("n", r);
    EXPECT_TRUE(text::is_valid_utf8(sent));
    if (std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.kind == PathKind::beneath; })) {
      EXPECT_THAT(sent, HasSubstr("latin\\u0000e9.txt"));
    }
    // a narrow token's request resolves to that very file
    const bool machine =
        std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.kind == PathKind::machine; });
    if (!machine) {
      const auto refusal = resolve_request_paths(r, false, *state);
      EXPECT_FALSE(refusal.has_value()) << refusal->get_if<protocol::ErrorData>()->message;
      for (const auto& v : protocol::request_path_values(r)) EXPECT_EQ(*v.value, bytes_of(v.kind)) << v.field;
    }
    // a text that is no name's form does not read, in any path field
    for (const protocol::PathField& field : fields) {
      for (const std::string& bad : {std::string("x\0zz", 4), std::string("\0c3\0a9", 6), std::string("a\0", 2)}) {
        try {
          corvanta::testkit::request_with_paths(
              kind, [&](const protocol::PathField& f) { return f.field == field.field ? bad : form(f); });
          ADD_FAILURE() << field.field << " read " << text::utf8_lossy(bad);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("expected a file name")) << field.field;
        }
      }
    }
  }
  EXPECT_GE(named, 10u);
}

}  // namespace
