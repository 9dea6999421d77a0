// The code reviewer's GitHub App deliveries of 1 MiB: checked (HMAC-SHA256
// over the body, compared in constant time) and recorded once in the state
// database, each in a transaction of its own as the daemon does it.
// Baseline, in the same process: the signature check alone, so that the
// record's share shows as the difference.

#include <benchmark/benchmark.h>
#include <SQLiteCpp/Database.h>

#include <string>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"
#include "reviewer/webhook.h"

namespace {

namespace wh = corvanta::daemon::reviewer::webhook;

const std::string& body() {
  static const std::string b = [] {
    std::string s = R"({"zen":")";
    s.append(1024 * 1024 - s.size() - 2, 'x');
    return s + "\"}";
  }();
  return b;
}

std::string signature() {
  return "sha256=" + corvanta::crypto::to_hex(corvanta::crypto::hmac_sha256("secret", body()));
}

void BM_SignatureCheckOnly(benchmark::State& state) {
  const std::string sig = signature();
  for (auto _ : state) {
    benchmark::DoNotOptimize(wh::verify_signature(body(), "secret", sig));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_SignatureCheckOnly)->Unit(benchmark::kMillisecond);

void BM_DeliveryCheckedAndRecorded(benchmark::State& state) {
  corvanta::testkit::TempDir dir;
  auto db = corvanta::database::StateDatabase::open(dir / "state.db");
  const std::string sig = signature();
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (wh::verify_signature(body(), "secret", sig)) state.SkipWithError("signature refused");
    const wh::WebhookHeaders headers{sig, "delivery-" + std::to_string(n++), "ping"};
    db->transaction([&](SQLite::Database& c) {
      if (wh::process_webhook(headers, body(), c)) throw std::runtime_error("not recorded");
    });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_DeliveryCheckedAndRecorded)->Unit(benchmark::kMillisecond);

}  // namespace
