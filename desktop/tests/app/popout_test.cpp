/*
 * Opens and closes popout windows by command and reads from the fake app's call list what reached
 * the window system. A label, scheme or host that is refused must leave no entry there. The
 * allowed hosts come from a built-in list unless an environment variable names others.
 */
#include "app/popout.h"

#include <gtest/gtest.h>

#include "command_call.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

// json_quote adds the surrounding quotes itself. The negative, fractional height shows that the
// command does not refuse odd sizes.
std::string open_args(std::string_view label, std::string_view url) {
  return R"({"label":)" + json_quote(label) + R"(,"title":"Live","url":)" + json_quote(url) +
         R"(,"width":800,"height":-1.5})";
}

TEST(Popout, OpenChecksLabelSchemeAndHost) {
  // With the variable unset, the built-in host list applies.
  testkit::ScopedEnv hosts(kPopoutHostsVariable, std::nullopt);
  struct Case {
    const char* label;
    const char* url;
    std::string text;
  };
  // The label is judged before the URL, so "main" with a nonsense URL is refused for its label,
  // and the scheme before the host. Reserved labels match by spelling: "main" and "Main" are
  // refused, "MAIN" opens. A host passes if it is the listed name or a subdomain at any depth, in
  // any letter case and with any port. One that merely ends in the same letters, without the dot
  // before them, does not.
  const Case cases[] = {
      {"main", "nonsense", "Window label 'main' is reserved"},
      {"Main", "https://firecrawl.dev", "Window label 'Main' is reserved"},
      {"settings", "https://firecrawl.dev", "Window label 'settings' is reserved"},
      {"p", "a few words", "Invalid URL: relative URL without a base"},
      {"p", "http://firecrawl.dev/x", "Only HTTPS URLs are allowed, got: http"},
      {"p", "javascript:alert(1)", "Only HTTPS URLs are allowed, got: javascript"},
      {"p", "data:text/html,hi", "Only HTTPS URLs are allowed, got: data"},
      {"p", "https://notfirecrawl.dev", "Host 'notfirecrawl.dev' is not in the popout allowlist"},
      {"p", "https://firecrawl.dev.evil.com", "Host 'firecrawl.dev.evil.com' is not in the popout allowlist"},
      {"p", "https://127.0.0.1", "Host '127.0.0.1' is not in the popout allowlist"},
      {"p", "https://[::1]/", "Host '[::1]' is not in the popout allowlist"},
      {"MAIN", "HTTPS://LiveView.FireCrawl.dev:8443/s?id=1#f", "null"},
      {"q", "https://firecrawl.dev", "null"},
      {"r", "https://a.b.firecrawl.dev/", "null"},
  };
  CommandHarness h;
  for (const auto& c : cases) EXPECT_EQ(h.call("open_popout_window", open_args(c.label, c.url)).text, c.text) << c.url;
  // One harness serves all rows, so the list shows that just the three accepted ones built a
  // window.
  EXPECT_EQ(h.app.calls(), (std::vector<std::string>{"build MAIN", "build q", "build r"}));
  // the same label again: the old window is asked to close first
  EXPECT_EQ(h.call("open_popout_window", open_args("q", "https://firecrawl.dev/2")).text, "null");
  EXPECT_EQ(h.app.calls().back(), "build q");
  EXPECT_EQ(h.app.calls()[h.app.calls().size() - 2], "close q");
}

TEST(Popout, CloseAndTheHostSetting) {
  CommandHarness h;
  EXPECT_EQ(h.call("close_popout_window", R"({"label":"settings"})").text, "Window label 'settings' is reserved");
  // Closing a label that is not open succeeds and does not reach the app.
  EXPECT_EQ(h.call("close_popout_window", R"({"label":"none"})").text, "null");
  EXPECT_TRUE(h.app.calls().empty());
  // The setting is split at commas, trimmed and lowercased, and empty entries are dropped. It
  // replaces the built-in list instead of adding to it, so the built-in host is refused below.
  testkit::ScopedEnv hosts(kPopoutHostsVariable, " Example.org , ,docs.test");
  EXPECT_EQ(popout_allowlist(), (std::vector<std::string>{"example.org", "docs.test"}));
  EXPECT_EQ(h.call("open_popout_window", open_args("p", "https://www.example.org/")).text, "null");
  EXPECT_EQ(h.call("open_popout_window", open_args("p2", "https://firecrawl.dev/")).text,
            "Host 'firecrawl.dev' is not in the popout allowlist");
  EXPECT_EQ(h.call("close_popout_window", R"({"label":"p"})").text, "null");
  EXPECT_EQ(h.app.calls(), (std::vector<std::string>{"build p", "close p"}));
}

}  // namespace
}  // namespace corvanta::desktop::app
