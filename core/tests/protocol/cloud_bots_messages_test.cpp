// The cloud-bot messages: what reads, and how defaults, nulls and numbers
// are written back.

#include <gtest/gtest.h>

#include "corvanta/protocol/cloud_bots.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {
namespace {

std::string frame(const std::string& type, const std::string& kind, const std::string& data) {
  return R"({"id":"x","payload":{"type":")" + type + R"(","kind":")" + kind + R"(","data":)" + data + "}}";
}

TEST(CloudBotMessages, WhatReads) {
  struct Case {
    const char* type;
    const char* kind;
    const char* data;
    bool reads;
  };
  const Case cases[] = {
      {"Request", "CloudBotStart", R"({"bot_id":"b","bot_config":null,"repo_url":"r"})", true},
      {"Request", "CloudBotStart", R"({"bot_id":"b","bot_config":"x","repo_url":"r","branch":null})", true},
      {"Request", "CloudBotStart", R"({"bot_id":"b","repo_url":"r"})", false},
      {"Request", "CloudBotStart", R"({"bot_id":"b","bot_config":{},"repo_url":"r","repo_url":"s"})", false},
      {"Request", "CloudBotStop", R"({"bot_id":"b","clerk_jwt":""})", true},
      {"Request", "CloudBotStop", R"({"bot_id":null})", false},
      {"Request", "CloudBotInput", R"({"bot_id":"b"})", false},
      {"Request", "GetCloudUsage", R"({})", true},
      {"Response", "CloudBotStatusResult",
       R"({"bot_id":"b","status":"s","region":"cloud","cpu_percent":0.5,"memory_mb":4294967295,"last_heartbeat":null})",
       true},
      {"Response", "CloudBotStatusResult",
       R"({"bot_id":"b","status":"s","region":"cloud","cpu_percent":0,"memory_mb":4294967296})", false},
      {"Response", "CloudUsageResult",
       R"({"current_month_usd":1,"lifetime_usd":2,"sessions":[{"sandbox_id":"s","started_at":"t","duration_minutes":1.5,"cost_usd":1,"status":"stopped"}]})",
       false},
      {"Response", "CloudBotList", R"({"bots":[1,"a",null]})", true},
      {"Event", "CloudBotCostUpdate", R"({"bot_id":"b","tokens_used":1,"cost_usd":0.5})", true},
      {"Event", "CloudBotCostUpdate", R"({"bot_id":"b","tokens_used":1,"cost_usd":null})", false},
      {"Event", "CloudBotStatusChanged", R"({"bot_id":"b","status":"s","cpu_percent":1})", false},
      {"Event", "CloudBotStarted", R"({"bot_id":"b","region":"r"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_ws_message(frame(c.type, c.kind, c.data))), c.reads) << c.kind << " " << c.data;
  }
}

TEST(CloudBotMessages, WrittenBack) {
  struct Case {
    const char* type;
    const char* kind;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Request", "CloudBotStart", R"({"repo_url":"r","bot_config":null,"bot_id":"b"})",
       R"({"bot_id":"b","bot_config":null,"repo_url":"r","branch":null,"encrypted_credentials":null,"clerk_jwt":null})"},
      {"Event", "CloudBotCostUpdate", R"({"bot_id":"b","tokens_used":10,"cost_usd":3})",
       R"({"bot_id":"b","tokens_used":10,"cost_usd":3.0,"compute_minutes":0.0})"},
      {"Response", "CloudUsageResult",
       R"({"current_month_usd":0,"lifetime_usd":1.5,"sessions":[{"sandbox_id":"s","started_at":"t","duration_minutes":2,"cost_usd":1.5,"status":"stopped"}]})",
       R"({"current_month_usd":0.0,"lifetime_usd":1.5,"sessions":[{"sandbox_id":"s","started_at":"t","duration_minutes":2,"cost_usd":1.5,"status":"stopped"}],"monthly_limit_usd":null})"},
  };
  for (const auto& c : cases) {
    auto m = read_ws_message(frame(c.type, c.kind, c.in));
    ASSERT_TRUE(m) << c.kind;
    EXPECT_EQ(*write_ws_message(*m), frame(c.type, c.kind, c.out));
  }
}

TEST(CloudBotMessages, NonFiniteCostIsWrittenAsNull) {
  WsEvent e{
      {EventKind::CloudBotCostUpdate, CloudBotCostUpdateData{"b", 1, std::numeric_limits<double>::infinity(), 0.0}}};
  std::string out;
  ASSERT_TRUE(write_ws_event(out, e));
  EXPECT_NE(out.find(R"("cost_usd":null)"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvanta::protocol
