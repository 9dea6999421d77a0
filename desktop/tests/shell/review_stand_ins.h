#pragma once
// GitHub and the model as the reviewer's Chromium tests stand them in: the
// pull request acme/widget#7 with one changed file, a.c, and a model whose
// every answer is one finding.
//
//   ReviewStandIns stand_ins(R"({"file_path":"a.c",...,"title":"t","body_md":"x"})");
//   auto host = start_bridge_host(home, stand_ins.env(port));

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"

namespace corvanta::desktop::shell::testing {

struct ReviewStandIns {
  testkit::HttpServer github;
  testkit::HttpServer llm;

  explicit ReviewStandIns(std::string_view finding) {
    github.route("GET", "/repos/acme/widget/pulls/7", testkit::HttpResponse::json(200, R"({"head":{"sha":"h7"}})"));
    github.route("GET", "/repos/acme/widget/pulls/7/files",
                 testkit::HttpResponse::json(200, R"([{"filename":"a.c","status":"modified","additions":1,)"
                                                  R"("deletions":1,"patch":"@@ -1 +1 @@\n-a\n+b"}])"));
    std::string body;
    json::Writer w(body);
    w.begin_object().key("content").begin_array().begin_object().field("type", "text");
    w.field("text", "[" + std::string(finding) + "]");
    w.end_object().end_array().key("usage").begin_object().field("input_tokens", 10).field("output_tokens", 2);
    w.end_object().end_object();
    llm.route("POST", "/v1/messages", testkit::HttpResponse::json(200, body));
  }

  // The bridge host's environment: the daemon's port and both stand-ins.
  std::map<std::string, std::string> env(std::uint16_t daemon_port) const {
    return {{"CORVANTA_DAEMON_PORT", std::to_string(daemon_port)},
            {"CORVANTA_GITHUB_API_URL", github.url()},
            {"ANTHROPIC_BASE_URL", llm.url()},
            {"ANTHROPIC_API_KEY", "sk-test"},
            {"CORVANTA_GITHUB_PAT", "ghp-test"}};
  }
};

}  // namespace corvanta::desktop::shell::testing
