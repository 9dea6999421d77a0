#include "corvanta/redaction/redaction.h"
#include "corvanta/redaction/secret_values.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta::redaction {
namespace {

std::string run(char c, std::size_t n) { return std::string(n, c); }

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Redact, CasesTable) {
  const std::string a36 = run('a', 18) + run('7', 18);
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"nothing to mask", "plain words, 42 numbers", "plain words, 42 numbers"},
      {"classic token, exactly 36", "t=ghp_" + a36 + ";", "t=<redacted:ghp-token>;"},
      {"classic token, 40 keeps the last 4", "ghp_" + a36 + "WXYZ", "<redacted:ghp-token>WXYZ"},
      {"classic token, 35 stays", "ghp_" + run('b', 35), "ghp_" + run('b', 35)},
      {"server token, 36 or more whole", "ghs_" + run('c', 50) + " x", "<redacted:ghs-token> x"},
      {"server token, 35 stays", "ghs_" + run('c', 35), "ghs_" + run('c', 35)},
      {"fine-grained, 82", "github_pat_" + run('d', 40) + "_" + run('e', 41), "<redacted:github-pat>"},
      {"fine-grained, 81 stays", "github_pat_" + run('d', 81), "github_pat_" + run('d', 81)},
      {"sk key inside a hyphenated word", "proj-sk-" + run('f', 10) + "_-" + run('g', 10) + " end",
       "proj-<redacted:sk-key> end"},
      {"sk key, 19 stays", "sk-" + run('h', 19), "sk-" + run('h', 19)},
      {"bearer any case", "auth: bEaReR abc.DEF~+/x== tail", "auth: <redacted:bearer-token> tail"},
      {"bearer after a Unicode space", "BEARER\u00a0tok", "<redacted:bearer-token>"},
      {"bearer keeps its word before a token", "Bearer ghp_" + a36, "Bearer <redacted:ghp-token>"},
      {"pull request path", "see /team/widgets/pull/12.", "see <redacted:repo-path>."},
      {"pull number in Arabic-Indic digits", "/team/widgets/pull/\u0661\u0662", "<redacted:repo-path>"},
      {"dotted first segment stays", "/team.io/widgets", "/team.io/widgets"},
      {"two path matches", "/opt/build/project/src/notes.md", "<redacted:repo-path><redacted:repo-path>/notes.md"},
      {"hunk body", "@@ -1,2 +1,3 @@\n a\n-b\n+c\nrest", "@@ -1,2 +1,3 @@\n<redacted:diff-hunk-body>\nrest"},
      {"file header before a hunk", "--- a/src/notes.md\n@@ -1 +1 @@\n-x\n",
       "--- a<redacted:repo-path>\n@@ -1 +1 @@\n<redacted:diff-hunk-body>\n"},
      {"last body line without a line feed", "@@ -1 +1 @@\n+x", "@@ -1 +1 @@\n<redacted:diff-hunk-body>\n"},
      {"header then empty line", "@@ -1 +1 @@\n\n+x\n", "@@ -1 +1 @@\n\n+x\n"},
      {"header alone at the end", "@@ -1 +1 @@\n", "@@ -1 +1 @@\n"},
      {"header without a line feed", "x\n@@ -1 +1 @@", "x\n@@ -1 +1 @@"},
      {"two hunks", "@@ a @@\n+1\n-2\n@@ b @@ f\n 3\n",
       "@@ a @@\n<redacted:diff-hunk-body>\n@@ b @@ f\n<redacted:diff-hunk-body>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(Redact, ConcurrentFirstCallsAgree) {
  const std::string in = "Bearer abc /a/b";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = redact(in); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "<redacted:bearer-token> <redacted:repo-path>");
}

// Where text is kept, every whole secret held goes and nothing else: a text
// that only ends like the start of a key ("sk-ant-...", "eyJ...") is kept as
// written. A cut the daemon made itself inside a key loses the key's start,
// once that start is long enough not to be an ordinary word.
TEST(SecretValues, OnlyWholeSecretsAndTheDaemonsOwnCutsInsideOneAreReplaced) {
  const std::string key = "sk-ant-api03-Kq7vT2mZp9xW4nB8";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  set_secret_values({key, jwt});
  const std::vector<Case> kept = {
      {"a user's command", "export ANTHROPIC_API_KEY=sk-ant-...", "export ANTHROPIC_API_KEY=sk-ant-..."},
      {"a model's sentence", "A signed token begins eyJ...", "A signed token begins eyJ..."},
      {"a long start that is no cut of ours", "the key was sk-ant-api03-Kq...", "the key was sk-ant-api03-Kq..."},
      {"whole secrets", "key " + key + " and " + jwt + "...", "key [REDACTED] and [REDACTED]..."},
  };
  for (const auto& c : kept) EXPECT_EQ(redact_secret_values(c.in), c.out) << c.name;
  EXPECT_FALSE(may_hold_secret_value("A signed token begins eyJ..."));
  const std::vector<Case> cuts = {
      {"8 bytes of a key", "x sk-ant-a", "x [REDACTED]"},
      {"7 bytes of a key", "x sk-ant-", "x sk-ant-"},
      {"the start every signed token has", "begins eyJ", "begins eyJ"},
      {"most of a token", "t=" + jwt.substr(0, 30), "t=[REDACTED]"},
      {"a whole key at the end", "k=" + key, "k=[REDACTED]"},
      {"no key", "plain words here", "plain words here"},
  };
  for (const auto& c : cuts) EXPECT_EQ(redact_cut_end(c.in), c.out) << c.name;
  set_secret_values({});
}

}  // namespace
}  // namespace corvanta::redaction
