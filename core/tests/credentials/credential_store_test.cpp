// The encrypted file store on real files in a temporary folder, and the
// in-memory store the other tests use.

#include "corvanta/credentials/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::credentials {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;

constexpr std::string_view kService = "com.corvanta.vault";
const std::string kValue = "sk-ant-value-that-must-stay-hidden-7f3a";

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "no error";
}

class FileStore : public ::testing::Test {
 protected:
  TempDir home_;
  fs::path folder_ = home_ / ".corvanta";
  std::shared_ptr<CredentialStore> store_ = open_file_store(folder_);
};

TEST_F(FileStore, RoundTripsAndTellsMissingItemsApart) {
  const Entry a = store_->entry(kService, "global:A");
  const Entry b = store_->entry(kService, "project:p:A");
  EXPECT_EQ(store_->get_password(a), std::nullopt);  // no file yet
  EXPECT_FALSE(store_->delete_credential(a));
  EXPECT_FALSE(fs::exists(folder_ / "vault.key"));  // reading makes no key

  store_->set_password(a, kValue);
  store_->set_password(b, "");
  EXPECT_EQ(store_->get_password(a), kValue);
  EXPECT_EQ(store_->get_password(b), "");  // an empty password is a password
  store_->set_password(a, "second");
  EXPECT_EQ(store_->get_password(a), "second");
  EXPECT_EQ(store_->get_password(store_->entry("other.service", "global:A")), std::nullopt);

  EXPECT_TRUE(store_->delete_credential(a));
  EXPECT_FALSE(store_->delete_credential(a));
  EXPECT_EQ(store_->get_password(a), std::nullopt);
  EXPECT_EQ(store_->get_password(b), "");
}

TEST_F(FileStore, ItemsSurviveARestartAndStayOwnerOnly) {
  store_->set_password(store_->entry(kService, "global:KEY"), kValue);
  store_.reset();
  auto reopened = open_file_store(folder_);
  EXPECT_EQ(reopened->get_password(reopened->entry(kService, "global:KEY")), kValue);
  EXPECT_EQ(mode_of(folder_ / "vault.key"), 0600u);
  EXPECT_EQ(mode_of(folder_ / "credentials.enc"), 0600u);
  EXPECT_EQ(mode_of(folder_ / "credentials.lock"), 0600u);
  EXPECT_EQ(fs::file_size(folder_ / "vault.key"), 32u);
}

TEST_F(FileStore, NoFileHoldsAValue) {
  for (int i = 0; i < 5; ++i) store_->set_password(store_->entry(kService, "global:K" + std::to_string(i)), kValue);
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path()).find("must-stay-hidden"), std::string::npos) << e.path();
  }
}

TEST_F(FileStore, ADamagedFileOrAnotherKeyIsAnErrorAndTheFileStaysAsItWas) {
  const Entry e = store_->entry(kService, "global:KEY");
  store_->set_password(e, kValue);
  const fs::path data = folder_ / "credentials.enc";
  const std::string good = read_file(data);
  const std::string good_key = read_file(folder_ / "vault.key");

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string message;
  };
  const Case cases[] = {
      {"a flipped byte in an item",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 1;
         write_bytes(data, bad);
       },
       "credential store cannot be decrypted"},
      {"a flipped byte in the authentication tag",
       [&] {
         std::string bad = good;
         bad.back() ^= 0x80;
         write_bytes(data, bad);
       },
       "credential store cannot be decrypted"},
      {"a cut file", [&] { write_bytes(data, good.substr(0, 10)); }, "credential store cannot be decrypted"},
      {"an empty file", [&] { write_bytes(data, ""); }, "credential store cannot be decrypted"},
      {"another key", [&] { write_bytes(folder_ / "vault.key", std::string(32, 'k')); },
       "credential store cannot be decrypted"},
      {"no key", [&] { fs::remove(folder_ / "vault.key"); }, "credential store cannot be decrypted"},
      {"a short key", [&] { write_bytes(folder_ / "vault.key", "short"); },
       "credential store key " + (folder_ / "vault.key").string() + " is not 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(data, good);
    write_bytes(folder_ / "vault.key", good_key);
    c.damage();
    const std::string damaged = read_file(data);
    const bool had_key = fs::exists(folder_ / "vault.key");
    auto reopened = open_file_store(folder_);
    EXPECT_EQ(error_of([&] { reopened->get_password(e); }), c.message);
    EXPECT_EQ(error_of([&] { reopened->set_password(e, "new"); }), c.message);
    EXPECT_EQ(error_of([&] { reopened->delete_credential(e); }), c.message);
    EXPECT_EQ(read_file(data), damaged);                    // never overwritten
    EXPECT_EQ(fs::exists(folder_ / "vault.key"), had_key);  // no key made for a file that has one
  }
  write_bytes(data, good);
  write_bytes(folder_ / "vault.key", good_key);
  EXPECT_EQ(open_file_store(folder_)->get_password(e), kValue);
}

TEST_F(FileStore, ASealedItemMovedToAnotherAccountDoesNotOpen) {
  // the same length for both accounts, so the move keeps the layout
  const Entry a = store_->entry(kService, "global:AAAA");
  store_->set_password(a, kValue);
  std::string bytes = read_file(folder_ / "credentials.enc");
  const auto at = bytes.find("global:AAAA");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 11, "global:BBBB");
  write_bytes(folder_ / "credentials.enc", bytes);
  EXPECT_EQ(error_of([&] { store_->get_password(store_->entry(kService, "global:BBBB")); }),
            "credential store cannot be decrypted");
}

TEST_F(FileStore, EntriesNeedBothPartsWithoutNul) {
  EXPECT_EQ(error_of([&] { store_->entry("", "a"); }), "service and account must not be empty");
  EXPECT_EQ(error_of([&] { store_->entry(kService, ""); }), "service and account must not be empty");
  EXPECT_EQ(error_of([&] { store_->entry(kService, std::string("a\0b", 3)); }),
            "service and account must not contain a NUL character");
}

TEST_F(FileStore, EightThreadsAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  // half of them through a second store on the same folder: the file lock,
  // not only this object's mutex, keeps them apart
  auto second = open_file_store(folder_);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CredentialStore& s = t % 2 ? *second : *store_;
      for (int i = 0; i < kEach; ++i) {
        const Entry e = s.entry(kService, fmt::format("global:{}-{}", t, i));
        s.set_password(e, fmt::format("v{}-{}", t, i));
        EXPECT_EQ(s.get_password(e), fmt::format("v{}-{}", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(store_->get_password(store_->entry(kService, fmt::format("global:{}-{}", t, i))),
                fmt::format("v{}-{}", t, i));
    }
  }
}

TEST(MemoryStore, KeepsItemsAndFailsOnRequest) {
  MemoryCredentialStore store;
  const Entry e = store.entry(kService, "global:A");
  store.set_password(e, "x");
  EXPECT_EQ(store.get_password(e), "x");
  store.fail_with("locked");
  EXPECT_EQ(error_of([&] { store.get_password(e); }), "locked");
  EXPECT_EQ(error_of([&] { store.entry(kService, "global:B"); }), "locked");
  store.fail_with(std::nullopt);
  EXPECT_TRUE(store.delete_credential(e));
  EXPECT_EQ(store.get_password(e), std::nullopt);
}

}  // namespace
}  // namespace corvanta::credentials
