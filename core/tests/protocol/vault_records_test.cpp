// The vault and security-scan messages: what reads, what fails with which
// text, and the bytes their writers produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/vault.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

TEST(VaultMessages, ReadingTable) {
  const ReadingCase cases[] = {
      {"Request", "VaultSet", R"({"scope":{"type":"global"},"name":"A","value":"v","metadata":null})", "read"},
      {"Request", "VaultSet", R"({"scope":{"type":"global"},"name":"A","value":"v"})", "missing field `metadata`"},
      {"Request", "VaultGet", R"({"scope":1,"name":"A","project_name":"x"})", "read"},
      {"Request", "VaultGet", R"({"scope":1,"name":"A","name":"B"})", "duplicate field `name`"},
      {"Request", "VaultList", R"([{"type":"global"}])",
       "invalid type: sequence, expected struct variant WsRequest::VaultList"},
      {"Request", "VaultImport", R"({"scope":null,"file_path":5})", "invalid type: integer `5`, expected a string"},
      {"Request", "ScanPluginSecurity", R"({"repo_url":"u"})", "missing field `plugin_id`"},
      {"Request", "ScanPluginSecurity", R"({"repo_url":"u","plugin_id":"p","branch":"main"})", "read"},
      {"Event", "SecurityScanProgress", R"({"plugin_id":"p","phase":"cloning","progress":10.0})", "read"},
      {"Response", "SecurityScanResultResp",
       R"({"plugin_id":"p","score":{"overall":"safe","score":100,"findings":[{"severity":"severe","category":"c","description":"d","file":"f","recommendation":"r"}],"scanned_at":"t","scan_version":"1.0.0"}})",
       "unknown variant `severe`, expected one of `info`, `low`, `medium`, `high`, `critical`"},
      {"Response", "VaultCheckResult", R"({"missing":["A","A"]})", "read"},
  };
  expect_reading(cases);
}

TEST(VaultMessages, AFindingWithoutLineReadsAsNullAndIsWrittenSo) {
  auto r = read_ws_message(frame(
      "Event", "SecurityScanComplete",
      R"({"plugin_id":"p","score":{"overall":"warning","score":70,"findings":[["critical","code_execution","d","package.json",null,"r"]],"scanned_at":"2026-01-01T00:00:00+00:00","scan_version":"1.0.0"}})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& event = std::get<WsEvent>(r->payload);
  const auto* data = record_of<EventKind::SecurityScanComplete>(event);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->score.findings.size(), 1u);
  EXPECT_EQ(data->score.findings[0].line, std::nullopt);
  auto text = write_ws_message(WsMessage{"e", event, std::nullopt});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"id":"e","payload":{"type":"Event","kind":"SecurityScanComplete","data":{"plugin_id":"p","score":{"overall":"warning","score":70,"findings":[{"severity":"critical","category":"code_execution","description":"d","file":"package.json","line":null,"recommendation":"r"}],"scanned_at":"2026-01-01T00:00:00+00:00","scan_version":"1.0.0"}}}})");

  auto progress = write_ws_message(WsMessage{
      "e", WsEvent{{EventKind::SecurityScanProgress, SecurityScanProgressData{"p", "scoring", 80.0}}}, std::nullopt});
  ASSERT_TRUE(progress.ok());
  EXPECT_THAT(*progress, ::testing::HasSubstr(R"("data":{"plugin_id":"p","phase":"scoring","progress":80.0})"));
}

}  // namespace
}  // namespace corvanta::protocol
