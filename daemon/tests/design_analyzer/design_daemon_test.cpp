// The design store through the real daemon program over a real WebSocket:
// uploads of files the test makes, their listing, analysis and generated
// code, and which subscribers see which event.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::crypto::base64_encode;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using corvanta::testkit::WsClient;
using protocol::EventKind;
using protocol::ResponseKind;

// Throws std::bad_variant_access if the message holds another payload, which ends the test instead
// of reading a wrong type.
protocol::WsResponse response(const protocol::WsMessage& m) { return std::get<protocol::WsResponse>(m.payload); }

// "code message" of an Error, or the kind's name.
std::string answer(const protocol::WsResponse& r) {
  // The recoverable flag is checked here rather than printed, so each error that passes through
  // this helper must have it set.
  if (const auto* e = r.get_if<protocol::ErrorData>()) {
    EXPECT_TRUE(e->recoverable);
    return std::to_string(e->code) + " " + e->message;
  }
  return std::string(protocol::response_variant_name(r.kind));
}

// Escapes through the JSON writer, so file names and data with quotes or line breaks can be put
// into a request as they are.
std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Fixtures: the signatures and smallest structures of each format.
std::string png_bytes() {
  // The explicit lengths are needed because the bytes contain zeros: without them each string
  // would end at its first zero. They must be changed together with the literals.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33) +
         std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}
const std::string kPdf = "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
// The width and height of 100x50 disagree with the viewBox on purpose, so a result of 375x812 can
// only have come from the viewBox. The upper-case fill shows the lower-casing.
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50" viewBox="0 0 375 812">)"
                         R"(<rect x="10" y="20" width="355" height="64" fill="#1E90FF"/>)"
                         R"(<circle cx="50" cy="40" r="10" stroke="#fff"/><text x="16" y="52">Hello</text></svg>)";

// Events of the design store only: the daemon's own status events pass by.
bool design_event(const protocol::WsEvent& e) {
  // A new kind of design event has to be added here, or next_design_event() will skip it and wait
  // on.
  return e.kind == EventKind::DesignUploaded || e.kind == EventKind::DesignAnalyzed ||
         e.kind == EventKind::DesignCodeGenerated;
}

// GoogleTest builds a new fixture for each test, so each starts with its own daemon and with no
// designs. Requests go through ws_, which subscribes to nothing, while events are read on separate
// clients made by subscriber().
class DesignDaemon : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME that is not absolute puts the application data below
  // the temporary HOME, whatever the test's environment says.
  Daemon d_{Daemon::Options{{}, {{"XDG_CONFIG_HOME", "relative"}}}};
  // Must stay below d_: the initialiser uses the daemon, and members are destroyed in reverse
  // order, so the client goes first.
  std::unique_ptr<WsClient> ws_ = d_.authenticated();
  int next_ = 0;

  // Sends one request and returns its response. Without a client it uses the fixture's own
  // connection, and the shared counter keeps ids distinct across all clients of a test.
  protocol::WsResponse call(const std::string& kind, const std::string& data, WsClient* ws = nullptr) {
    return response(d_.request(ws ? *ws : *ws_, "r" + std::to_string(++next_), kind, data));
  }
  // Follows from the relative XDG_CONFIG_HOME set above, which makes the daemon fall back to
  // .config below its temporary home.
  fs::path designs_dir() const { return d_.home().path() / ".config" / "corvanta" / "designs"; }

  protocol::WsResponse upload(const std::string& project, const std::string& filename, const std::string& bytes) {
    return upload_text(project, filename, base64_encode(bytes));
  }
  // Takes the base64 text as given, so a test can send broken data that upload() could never
  // produce.
  protocol::WsResponse upload_text(const std::string& project, const std::string& filename, const std::string& data) {
    return call("UploadDesign", R"({"project_id":)" + quoted(project) + R"(,"filename":)" + quoted(filename) +
                                    R"(,"data_base64":)" + quoted(data) + "}");
  }
  std::string uploaded_id(const protocol::WsResponse& r) {
    // Non-fatal, because GoogleTest's ASSERT macros can't be used in a function that returns a
    // value. On another reply the failure shows the error text, and the empty id lets the test run
    // on.
    const auto* d = protocol::record_of<ResponseKind::DesignUploadResult>(r);
    EXPECT_NE(d, nullptr) << answer(r);
    return d ? d->design_id : "";
  }
  std::string spec_of(const protocol::WsResponse& r) {
    const auto* d = protocol::record_of<ResponseKind::DesignSpecResult>(r);
    EXPECT_NE(d, nullptr) << answer(r);
    return d ? d->spec : "";
  }
  // The list arrives as JSON text inside the response, so it is parsed a second time here.
  json::Value listed(const std::string& project) {
    auto r = call("ListDesigns", R"({"project_id":)" + quoted(project) + "}");
    const auto* l = protocol::record_of<ResponseKind::DesignsList>(r);
    EXPECT_NE(l, nullptr) << answer(r);
    return l ? json::parse(l->designs).value() : json::Value{};
  }
  // The argument is the inside of the channels array, one or more JSON objects. Subscribe is sent
  // on the new client itself and its answer awaited, so events caused after this returns can't be
  // missed for lack of a subscription.
  std::unique_ptr<WsClient> subscriber(const std::string& channels) {
    auto ws = d_.authenticated();
    EXPECT_EQ(call("Subscribe", R"({"channels":[)" + channels + "]}", ws.get()).kind, ResponseKind::Ok);
    return ws;
  }
  protocol::WsEvent next_design_event(WsClient& ws) {
    // Other events are dropped until a design event arrives. When none comes the helper throws,
    // since it has no event to return.
    for (;;) {
      auto m = d_.next_event(ws);
      if (!m) throw std::runtime_error("no design event came");
      auto e = std::get<protocol::WsEvent>(m->payload);
      if (design_event(e)) return e;
    }
  }
};

TEST_F(DesignDaemon, UploadedFilesAreStoredByNameListedAndAnalysed) {
  // start-up does not make the folder
  EXPECT_FALSE(fs::exists(designs_dir()));

  // The order matters further down: index 0 is the scanned SVG, 1 and 2 are raster images, and the
  // rest get the default spec. The last row has no bytes at all and must still be accepted.
  const struct {
    const char* filename;
    std::string bytes;
    const char* format;
    const char* stored_suffix;
  } uploads[] = {
      {"a/b/logo.svg", kSvg, "Svg", "_logo.svg.svg"},
      {"photo.JPEG", "\xff\xd8\xff\xe0 jpeg", "Jpg", "_photo.JPEG.JPEG"},
      {".png", png_bytes(), "Png", "_.png.bin"},
      {"brief.PDF", kPdf, "Pdf", "_brief.PDF.PDF"},
      {"board.figma", "", "FigmaExport", "_board.figma.figma"},
  };
  std::vector<std::string> ids;
  for (const auto& u : uploads) {
    // Pushed in the order of the table, so ids[i] belongs to uploads[i] for the rest of the test.
    ids.push_back(uploaded_id(upload("p1", u.filename, u.bytes)));
    const fs::path stored = designs_dir() / (ids.back().substr(0, 8) + u.stored_suffix);
    // Fatal, so that the contents are not read from a file that isn't there.
    ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
    EXPECT_EQ(read_file(stored), u.bytes) << u.filename;
  }
  // An upload for a second project, made before the listing, shows that the list is filtered. The
  // id has 36 characters, the length of a UUID with its hyphens.
  EXPECT_EQ(uploaded_id(upload("p2", "other.svg", kSvg)).size(), 36u);

  const auto list = listed("p1");
  ASSERT_EQ(list.as_array().size(), std::size(uploads));
  for (const auto& entry : list.as_array()) {
    // Collects member names in the order they were written, because the order is checked along
    // with the names.
    std::vector<std::string> names;
    for (const auto& m : entry.as_object()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "project_id", "filename", "format", "file_path", "uploaded_at",
                                               "size_bytes"}));
    // The order of the listing isn't assumed, so each entry is matched to its upload by id. An
    // unknown id gives the position past the end, which is 5 here, and the assertion below stops
    // before that is used as an index.
    const auto at = std::find(ids.begin(), ids.end(), entry.find("id")->as_string()) - ids.begin();
    ASSERT_LT(at, static_cast<long>(std::size(uploads)));
    const auto& u = uploads[at];
    EXPECT_EQ(entry.find("project_id")->as_string(), "p1");
    EXPECT_EQ(entry.find("filename")->as_string(), u.filename);
    EXPECT_EQ(entry.find("format")->as_string(), u.format);
    EXPECT_EQ(entry.find("file_path")->as_string(), (designs_dir() / (ids[at].substr(0, 8) + u.stored_suffix)).string());
    EXPECT_EQ(entry.find("size_bytes")->as_u64(), u.bytes.size());
    EXPECT_GT(entry.find("uploaded_at")->as_u64(), 1'700'000'000u);
  }
  EXPECT_EQ(listed("P1"), json::parse("[]").value());  // project ids compare exactly

  // analysis by format: SVG scanned, PNG and JPEG a raster default, PDF and
  // Figma the default
  EXPECT_EQ(spec_of(call("AnalyzeDesign", R"({"design_id":")" + ids[0] + R"("})")),
            R"({"design_id":")" + ids[0] +
                R"(","layout":{"width":375,"height":812,"structure":"svg-document",)"
                R"("sections":[{"name":"root","x":0,"y":0,"width":375,"height":812}]},)"
                R"("colors":[{"hex":"#1e90ff","role":"fill"},{"hex":"#fff","role":"stroke"}],"typography":[],)"
                R"("components":[{"kind":"rect","label":"","x":10,"y":20,"width":355,"height":64,"properties":{}},)"
                R"({"kind":"circle","label":"","x":50,"y":40,"width":0,"height":0,"properties":{}},)"
                R"({"kind":"text","label":"","x":16,"y":52,"width":0,"height":0,"properties":{}}],)"
                R"("spacing":{"base_unit":8,"padding_common":[8,16,24],"margin_common":[8,16],"gap_common":[8,16]}})");
  // Starts at 1 because the SVG's spec was compared in full just above. The others are only
  // checked for their layout.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const auto spec = json::parse(spec_of(call("AnalyzeDesign", R"({"design_id":")" + ids[i] + R"("})"))).value();
    const auto& layout = *spec.find("layout");
    EXPECT_EQ(layout.find("width")->as_u64(), 1440u);
    EXPECT_EQ(layout.find("height")->as_u64(), 900u);
    // The structure text holds the full path of the stored file, so it is built from the same
    // parts as the file name checked earlier.
    const std::string raster =
        "raster-image:" + (designs_dir() / (ids[i].substr(0, 8) + uploads[i].stored_suffix)).string();
    EXPECT_EQ(layout.find("structure")->as_string(), i <= 2 ? raster : "unknown") << uploads[i].filename;
  }
  EXPECT_EQ(answer(call("AnalyzeDesign", R"({"design_id":"nope"})")), "404 Design nope not found");

  // a restart forgets the uploads; their files stay
  ws_.reset();
  // The old client is already gone, and a new one must be authenticated after the restart before
  // any call is made.
  d_.program().kill();
  d_.restart();
  ws_ = d_.authenticated();
  EXPECT_EQ(listed("p1"), json::parse("[]").value());
  EXPECT_EQ(answer(call("AnalyzeDesign", R"({"design_id":")" + ids[0] + R"("})")),
            "404 Design " + ids[0] + " not found");
  // The same path is still valid because the restarted daemon keeps its home folder.
  EXPECT_TRUE(fs::exists(designs_dir() / (ids[0].substr(0, 8) + "_logo.svg.svg")));
}

TEST_F(DesignDaemon, BadUploadsAreRefusedWithTheirReasonAndStoreNothing) {
  // Wrong data is a 400 and an unsupported name a 500. A symbol is given as its decimal byte value
  // and offsets count from 0, so the line feed after Zm9v is symbol 10 at offset 4. Line breaks
  // are not skipped, padding is required, and the hyphen of the URL alphabet is refused. In Zh==
  // the letter h (104) leaves bits set that no output byte uses, so it is refused as well.
  const struct {
    const char* filename;
    const char* data;
    const char* answer;
  } cases[] = {
      {"a.png", "Zm9v\n", "400 Invalid base64 data: Invalid symbol 10, offset 4."},
      {"a.png", "Zm9v\r\nYmFy", "400 Invalid base64 data: Invalid symbol 13, offset 4."},
      {"a.png", "Zg", "400 Invalid base64 data: Invalid padding"},
      {"a.png", "Zm9vZ", "400 Invalid base64 data: Invalid input length: 5"},
      {"a.png", "Zh==", "400 Invalid base64 data: Invalid last symbol 104, offset 1."},
      {"a.png", "Zm-v", "400 Invalid base64 data: Invalid symbol 45, offset 2."},
      {"mock.gif", "Zm9v", "500 Failed to upload design: Unsupported design format: mock.gif"},
      {"png", "Zm9v", "500 Failed to upload design: Unsupported design format: png"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(upload_text("p1", c.filename, c.data)), c.answer) << c.data;
  // The folder is made only for an upload that gets past the checks, so even the rows with valid
  // data but a bad name must leave none behind.
  EXPECT_FALSE(fs::exists(designs_dir()));
  EXPECT_EQ(listed("p1"), json::parse("[]").value());

  // a folder that cannot be made: a file in its place
  corvanta::testkit::write_file(designs_dir(), "in the way");
  const auto refused = answer(upload("p1", "a.png", png_bytes()));
  // A search backwards from position 0 can only match at the start, so this tests the prefix. The
  // rest of the message is left open and printed on failure.
  EXPECT_EQ(refused.rfind("500 Failed to upload design: Failed to create designs directory: ", 0), 0u) << refused;
  EXPECT_EQ(listed("p1"), json::parse("[]").value());

  // an empty file is a file
  fs::remove(designs_dir());
  // Works only once the blocking file has been removed. Empty base64 text decodes to no bytes,
  // which is accepted and stored as a file of size 0.
  const auto id = uploaded_id(upload_text("p1", "empty.pdf", ""));
  EXPECT_EQ(fs::file_size(designs_dir() / (id.substr(0, 8) + "_empty.pdf.pdf")), 0u);
}

TEST_F(DesignDaemon, UploadsGoToTheProjectsSubscribersAnalysisAndCodeToSystem) {
  // Two clients with one channel each, both subscribed before the first upload, so what each one
  // receives shows where an event was sent.
  auto project = subscriber(R"({"channel":"Project","id":"p1"})");
  auto system = subscriber(R"({"channel":"System"})");

  const auto id = uploaded_id(upload("p1", "a/b/logo.svg", kSvg));
  auto uploaded = next_design_event(*project);
  ASSERT_EQ(uploaded.kind, EventKind::DesignUploaded);
  const auto* u = uploaded.get_if<protocol::DesignUploadedData>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->design_id, id);
  EXPECT_EQ(u->project_id, "p1");
  // The event carries the name as it was sent, folders included, although the stored file keeps
  // only the last component.
  EXPECT_EQ(u->filename, "a/b/logo.svg");

  const std::string by_id = R"({"design_id":")" + id + R"("})";
  // An uploaded design has no spec until it is analysed. Both calls answer 404 at this point, each
  // with its own wording.
  EXPECT_EQ(answer(call("GetDesignSpec", by_id)), "404 Design spec " + id + " not found");
  EXPECT_EQ(answer(call("GenerateDesignCode", by_id)),
            "404 Design spec for " + id + " not found \u2014 run AnalyzeDesign first");

  const std::string spec = spec_of(call("AnalyzeDesign", by_id));
  auto analyzed = next_design_event(*system);
  ASSERT_EQ(analyzed.kind, EventKind::DesignAnalyzed);  // the upload before it went to the project only
  const auto* summary = analyzed.get_if<protocol::DesignAnalyzedData>();
  ASSERT_NE(summary, nullptr);
  // The numbers after the structure count colours, typography and components, followed by the
  // length of the spec text. The drawing has one fill and one stroke, no typography, and a rect, a
  // circle and a text, hence 2, 0 and 3.
  EXPECT_EQ(*summary, (protocol::DesignAnalyzedData{id, 375, 812, "svg-document", 2, 0, 3, spec.size()}));
  EXPECT_EQ(spec_of(call("GetDesignSpec", by_id)), spec);

  // The upper-case HTML is accepted like any other case, and a null library counts as none given.
  auto code = call("GenerateDesignCode", R"({"design_id":")" + id + R"(","framework":"HTML","component_library":null})");
  const auto* files = protocol::record_of<ResponseKind::DesignCodeResult>(code);
  ASSERT_NE(files, nullptr) << answer(code);
  EXPECT_EQ(files->design_id, id);
  // The files are JSON text with a single member, component. In these raw strings a backslash and
  // n are two characters, which is the escaped form that the daemon sends.
  EXPECT_EQ(files->files, R"({"component":"<!-- Auto-generated scaffold for design )" + id +
                              R"( -->\n<div style=\"width:375px;height:812px\">\n)"
                              R"(  <!-- Generated from design spec -->\n</div>\n"})");
  auto generated = next_design_event(*system);
  ASSERT_EQ(generated.kind, EventKind::DesignCodeGenerated);
  // The event repeats the same record as the response, so the two are compared as a whole.
  EXPECT_EQ(*generated.get_if<protocol::DesignCodeData>(), *files);

  // a second upload for another project reaches neither subscriber, one for
  // p1 the project's; the project's subscriber saw nothing of the analysis
  upload("p2", "x.png", png_bytes());
  // The id is kept because the event for this upload must be the next one the project's client
  // sees. An event of the p2 upload or of an analysis would be read before it and fail the checks
  // below.
  const auto second = uploaded_id(upload("p1", "y.png", png_bytes()));
  spec_of(call("AnalyzeDesign", by_id));
  auto next = next_design_event(*project);
  ASSERT_EQ(next.kind, EventKind::DesignUploaded);
  EXPECT_EQ(next.get_if<protocol::DesignUploadedData>()->design_id, second);
  // Everything before the code event has been read, so an analysis must come next. An upload event
  // sent to this channel would have come first.
  EXPECT_EQ(next_design_event(*system).kind, EventKind::DesignAnalyzed);
}

}  // namespace

namespace {

// A drawing of many small elements: its spec lists every one of them.
TEST_F(DesignDaemon, TheAnalysisEventIsASummaryAndTheSpecIsAskedFor) {
  auto system = subscriber(R"({"channel":"System"})");
  // Only the first rect has a fill, so the summary should count one colour however many elements
  // follow.
  std::string svg = R"(<svg width="300" height="200"><rect fill="#abcdef"/>)";
  for (int i = 0; i < 150000; ++i) svg += "<rect/>";
  svg += "</svg>";
  const auto id = uploaded_id(upload("p1", "many.svg", svg));
  const std::string spec = spec_of(call("AnalyzeDesign", R"({"design_id":")" + id + R"("})"));
  // Each bare rect adds 75 characters of JSON and a comma, so 150000 of them come to about 11.4
  // million, well above the limit checked here.
  EXPECT_GT(spec.size(), 10'000'000u);

  // the frame as the subscriber reads it
  std::optional<std::string> frame;
  // Reads raw frames instead of calling next_design_event(), because the size of the frame on the
  // wire is what gets measured. Other events are skipped, and silence ends the test.
  for (;;) {
    frame = system->receive(Daemon::kWait);
    ASSERT_TRUE(frame) << "no DesignAnalyzed event came";
    const auto m = corvanta::testkit::read_ws_frame(frame);
    if (std::get<protocol::WsEvent>(m.payload).kind == EventKind::DesignAnalyzed) break;
  }
  // 14.1 MB when the event carried the design spec
  RecordProperty("analysis_event_bytes", std::to_string(frame->size()));
  RecordProperty("spec_bytes", std::to_string(spec.size()));
  // The summary has a fixed set of fields, so its frame must stay this small while the spec grows
  // past ten million characters.
  EXPECT_LT(frame->size(), 1024u);
  const auto event = std::get<protocol::WsEvent>(corvanta::testkit::read_ws_frame(frame).payload);
  const auto* summary = event.get_if<protocol::DesignAnalyzedData>();
  ASSERT_NE(summary, nullptr);
  // The component count is the 150000 bare rects and the first filled one. The last field lets a
  // subscriber know the size of the spec before asking for it.
  EXPECT_EQ(*summary, (protocol::DesignAnalyzedData{id, 300, 200, "svg-document", 1, 0, 150001, spec.size()}));
  // the design spec is there for the asking
  EXPECT_EQ(spec_of(call("GetDesignSpec", R"({"design_id":")" + id + R"("})")), spec);
}

}  // namespace
