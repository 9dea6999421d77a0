// The gateway client's hot paths: the token choice on every call (a stored
// JWT is decoded each time, against an opaque token that is not) and a model
// lookup on a cached 500-model catalogue (against copying the list alone,
// which every call does).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvanta/crypto/crypto.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/gateway_models.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/http_server.h"

namespace {

using corvanta::gateway::GatewayClient;

// The token benchmarks each build a client and store its token before the timed loop, so only
// get_auth_token is measured. The catalogue benchmarks share one static Catalogue, which asks a
// test server for its models while it is constructed; both take their reference to it before the
// loop, which keeps that setup out of the figures.
std::shared_ptr<corvanta::runtime::ManualClock> clock_now() {
  return std::make_shared<corvanta::runtime::ManualClock>();
}

void BM_AuthTokenOpaque(benchmark::State& state) {
  GatewayClient client("http://127.0.0.1:9", "admin", clock_now());
  client.set_auth_token("opaque-user-token-0123456789abcdef0123456789abcdef");
  for (auto _ : state) benchmark::DoNotOptimize(client.get_auth_token());
}
BENCHMARK(BM_AuthTokenOpaque);

void BM_AuthTokenJwt(benchmark::State& state) {
  GatewayClient client("http://127.0.0.1:9", "admin", clock_now());
  const std::string payload =
      R"({"sub":"user_2abcdefghijklmnop","iss":"https://accounts.example.com","sid":"sess_123456",)"
      R"("iat":1699990000,"nbf":1699990000,"exp":1800000000})";
  // Three parts joined by dots, the shape of a JWT; the last is filler, not a signature computed
  // over the payload.
  client.set_auth_token("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + corvanta::crypto::base64url_encode(payload) + "." +
                        std::string(342, 's'));
  for (auto _ : state) benchmark::DoNotOptimize(client.get_auth_token());
}
BENCHMARK(BM_AuthTokenJwt);

struct Catalogue {
  Catalogue() {
    std::string body = R"({"models":[)";
    for (int i = 0; i < 500; ++i) {
      if (i) body += ',';
      // Entry 250, for example, gets id "gw-250" and model_id "model-250", so the two names never
      // coincide.
      body += R"({"id":"gw-)" + std::to_string(i) + R"(","provider":"p","model_id":"model-)" + std::to_string(i) +
              R"(","display_name":"Model )" + std::to_string(i) +
              R"(","description":"A model","cost_input_per_m":3,"cost_output_per_m":15,)"
              R"("context_window":200000,"max_output_tokens":8192,"supports_tools":true,"categories":["chat","code"]})";
    }
    body += "]}";
    // The route has to be registered before the request below asks for it.
    server.route("GET", "/v1/models", corvanta::testkit::HttpResponse::json(200, body));
    corvanta::gateway::get_gateway_models(cache, client);
  }
  // Declaration order matters: client's initializer calls server.url(), so server must be
  // constructed first, and it is destroyed after the client.
  corvanta::testkit::HttpServer server;
  GatewayClient client{server.url(), std::nullopt};
  corvanta::gateway::GatewayModelCache cache{clock_now()};
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

void BM_CatalogueCopy(benchmark::State& state) {
  auto& c = catalogue();
  for (auto _ : state) benchmark::DoNotOptimize(c.cache.last());
}
BENCHMARK(BM_CatalogueCopy);

void BM_FindGatewayModel(benchmark::State& state) {
  auto& c = catalogue();
  // "model-250" is the model_id of the 251st of 500 entries, about the middle of the list.
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::gateway::find_gateway_model(c.cache, c.client, "model-250"));
}
BENCHMARK(BM_FindGatewayModel);

}  // namespace
