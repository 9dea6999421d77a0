// The reviewer job stream on the real daemon's health port: tokens of the
// sign-in service made by python3-jwt (RS256 and ES256), its key set served
// by a local HTTP server, jobs in the daemon's state database.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <fstream>

#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace {

using corvanta::testkit::Daemon;
using namespace std::chrono_literals;

// Prints the key set, then one token per line: name and token.
constexpr const char* kTokens = R"PY(
import json, time, jwt
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from jwt.algorithms import RSAAlgorithm, ECAlgorithm
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
jwk_rsa = json.loads(RSAAlgorithm.to_jwk(rsa_key.public_key())); jwk_rsa["kid"] = "r1"
jwk_ec = json.loads(ECAlgorithm.to_jwk(ec_key.public_key())); jwk_ec["kid"] = "e1"
print("JWKS " + json.dumps({"keys": [jwk_rsa, jwk_ec]}))
now = int(time.time())
def tok(name, key, alg, kid, **claims):
    print(name + " " + jwt.encode({"exp": now + 600, **claims}, key, algorithm=alg, headers={"kid": kid}))
tok("GOOD", rsa_key, "RS256", "r1", org_id="org-a")
tok("GOODEC", ec_key, "ES256", "e1", org_id="org-a")
tok("OTHERORG", rsa_key, "RS256", "r1", org_id="org-b")
tok("BADSIG", other, "RS256", "r1", org_id="org-a")
tok("EXPIRED", rsa_key, "RS256", "r1", org_id="org-a", exp=now - 3600)
tok("UNKNOWNKID", rsa_key, "RS256", "zz", org_id="org-a")
print("END")
)PY";

TEST(JobStream, OwnershipTokensAndRefusals) {
  corvanta::testkit::TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the next line starts python on it.
  std::ofstream(dir / "tokens.py") << kTokens;
  corvanta::testkit::Program py("/usr/bin/python3", {(dir / "tokens.py").string()});
  // the whole line: a token may hold "END" and come in a read before the rest
  ASSERT_TRUE(py.wait_for_line([](std::string_view line) { return line == "END"; }, 60s)) << py.output();
  std::map<std::string, std::string> t;
  std::istringstream lines(py.output());
  // Each line is cut at its first space only, so the JWKS line keeps the later spaces of its JSON.
  // "END" has no space and adds no entry.
  for (std::string line; std::getline(lines, line);)
    if (auto sp = line.find(' '); sp != std::string::npos) t[line.substr(0, sp)] = line.substr(sp + 1);

  corvanta::testkit::HttpServer keys;
  keys.route("GET", "/jwks", corvanta::testkit::HttpResponse::json(200, t["JWKS"]));
  Daemon::Options o;
  // The daemon takes this address from its environment, so the key server has to be up before the
  // daemon is built. Being declared first, it also outlives the daemon.
  o.env["CORVANTA_AUTH_JWKS_URL"] = keys.url() + "/jwks";
  Daemon d(o);
  {
    // OPEN_READWRITE without OPEN_CREATE throws when the file is missing, so this relies on the
    // daemon having made state.db by the time its constructor returns. The enclosing block closes
    // the connection before the first request.
    SQLite::Database db((d.home().path() / ".config" / "corvanta" / "state.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec(
        "INSERT INTO reviewer_jobs (id, org_id, repo_full_name, pr_number, pr_head_sha, mode, trigger, status, "
        "created_at) VALUES ('job-1', 'org-a', 'o/r', 1, 'abc', 'full', 'manual', 'running', '2026-01-01')");
  }
  // The token field is a name to look up in t, not the token itself. An empty one sends no
  // Authorization header.
  struct Case {
    std::string method, job, token;
    long status;
    std::string body;
  };
  // Another organisation's job must answer exactly like job-2, which is never inserted, so a
  // caller cannot learn that the job exists. BADSIG names the published kid r1 but is signed with
  // a different key, while UNKNOWNKID has a good signature under a kid the key set lacks.
  const Case cases[] = {
      {"GET", "job-1", "GOOD", 200, ": connected\n\n"},
      {"GET", "job-1", "GOODEC", 200, ": connected\n\n"},
      {"GET", "job-1", "OTHERORG", 404, R"({"error":"Not Found"})"},
      {"GET", "job-2", "GOOD", 404, R"({"error":"Not Found"})"},
      {"GET", "job-1", "BADSIG", 401, R"({"error":"Missing or invalid Authorization header"})"},
      {"GET", "job-1", "EXPIRED", 401, R"({"error":"Missing or invalid Authorization header"})"},
      {"GET", "job-1", "UNKNOWNKID", 401, R"({"error":"Missing or invalid Authorization header"})"},
      {"GET", "job-1", "", 401, R"({"error":"Missing or invalid Authorization header"})"},
      {"GET", "", "GOOD", 400, R"({"error":"Missing job ID"})"},
      {"POST", "job-1", "GOOD", 405, R"({"error":"Method not allowed"})"},
  };
  for (const auto& c : cases) {
    // An empty job makes the path end in "jobs//stream", which must still reach the stream route
    // and give its 400.
    auto request = corvanta::http::Client().request(
        c.method, fmt::format("http://127.0.0.1:{}/api/reviewer/cloud/jobs/{}/stream", d.health_port(), c.job));
    if (!c.token.empty()) request.header("Authorization", "Bearer " + t[c.token]);
    const auto r = request.send();
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.job << " " << c.token;
    // The whole body is compared, so a 200 passes only if the stream sent its opening line and
    // nothing else before ending. A line starting with a colon is a comment in an event stream,
    // which clients ignore.
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.job << " " << c.token;
    if (c.status == 200) {
      EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/event-stream; charset=utf-8");
    }
  }
}

}  // namespace
