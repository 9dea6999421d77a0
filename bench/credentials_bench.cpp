// A get from the encrypted credential store holding 1,000 items. Baseline,
// in the same process: reading the store's file whole, which every get does
// before it authenticates the file and opens the one item.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/files/files.h"
#include "corvanta/testkit/temp.h"

namespace {

using namespace corvanta;

struct Shared {
  testkit::TempDir dir{"corvanta-bench"};
  std::shared_ptr<credentials::CredentialStore> store = credentials::open_file_store(dir.path());
  Shared() {
    for (int i = 0; i < 1000; ++i) {
      store->set_password(store->entry("com.corvanta.vault", fmt::format("global:SECRET_{}", i)),
                          fmt::format("sk-value-{:040}", i));
    }
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_CredentialGet1000Items(benchmark::State& state) {
  auto& s = shared();
  const auto entry = s.store->entry("com.corvanta.vault", "global:SECRET_500");
  for (auto _ : state) benchmark::DoNotOptimize(s.store->get_password(entry));
}
BENCHMARK(BM_CredentialGet1000Items);

void BM_BaselineReadStoreFile(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(files::read_owner_only(s.dir / "credentials.enc"));
}
BENCHMARK(BM_BaselineReadStoreFile);

}  // namespace
