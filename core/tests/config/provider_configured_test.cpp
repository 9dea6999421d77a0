#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/config/provider.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::config {
namespace {

namespace fs = std::filesystem;

Provider provider(ProviderKind kind, bool enabled, std::string key) {
  Provider p;
  p.kind = kind;
  p.enabled = enabled;
  p.api_key = std::move(key);
  return p;
}

TEST(ProviderIsConfigured, KeyedKindsNeedAKeyAndMostNeedEnabled) {
  struct Case {
    ProviderKind kind;
    bool enabled;
    std::string key;
    bool usable;
  };
  const std::vector<Case> cases = {
      {ProviderKind::anthropic, true, "k", true},      {ProviderKind::anthropic, false, "k", false},
      {ProviderKind::openai, true, "", false},         {ProviderKind::gemini, true, "k", true},
      {ProviderKind::minimax, false, "", false},       {ProviderKind::minimax, true, "k", true},
      {ProviderKind::anthropic_api, false, "k", true},  // this kind has no enabled flag
      {ProviderKind::anthropic_api, true, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_configured(provider(c.kind, c.enabled, c.key)), c.usable)
        << type_name(c.kind) << " enabled=" << c.enabled << " key=" << c.key;
  }
}

TEST(ProviderIsConfigured, ClaudeMaxRunsTheToolFoundOnPath) {
  testkit::TempDir bin;
  testkit::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const Provider max = provider(ProviderKind::claude_max, true, "");
  EXPECT_FALSE(is_configured(max)) << "no tool";
  const fs::path tool = bin / "claude";
  auto install = [&](const std::string& body) {
    testkit::write_file(tool, "#!/bin/sh\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  };
  install("[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)' && exit 0; exit 3");
  EXPECT_TRUE(is_configured(max));
  EXPECT_FALSE(is_configured(provider(ProviderKind::claude_max, false, ""))) << "disabled: not even run";
  install("echo broken >&2; exit 1");
  EXPECT_FALSE(is_configured(max));
}

}  // namespace
}  // namespace corvanta::config
