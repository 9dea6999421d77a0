// The bot secret vault's key file and cipher, checked against the standard
// AES-256-GCM opening of what it seals.

#include "corvanta/bots/secret_vault.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::bots::secret_vault {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// The mode of the file as its own descriptor reports it.
mode_t fstat_mode(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives mode 0, which cannot equal the expected 0600, so the test
  // fails.
  if (fd < 0) return 0;
  // Cleared first, so the mode is 0 if fstat fails.
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  // Drops the file type bits and keeps the permission and special bits.
  return st.st_mode & 07777;
}

TEST(SecretVaultKey, IsMadeOnceOwnerOnlyAndDerivedFromTheFile) {
  TempDir home;
  const fs::path file = home.path() / ".corvanta" / "vault.key";
  // The test does not create the .corvanta folder, so this call has to make it along with the
  // file.
  const std::string key = init_vault_key(file);
  EXPECT_EQ(fstat_mode(file), 0600u);
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.size(), 32u);
  // The key is a hash over the context text followed by the file's bytes, so it has 32 bytes
  // whatever the file's length.
  EXPECT_EQ(key, crypto::sha256(std::string(kKeyContext) + bytes));
  // A second call must reuse the file; a new key could not open what was sealed with the old one.
  EXPECT_EQ(init_vault_key(file), key);
  EXPECT_EQ(read_file(file), bytes);

  // a file put there by hand is used as it is; an empty one is refused
  write_file(file, "short");
  EXPECT_EQ(init_vault_key(file), crypto::sha256(std::string(kKeyContext) + "short"));
  write_file(file, "");
  try {
    init_vault_key(file);
    // Reached only if the call above did not throw.
    ADD_FAILURE() << "an empty key file was used";
  } catch (const VaultError& e) {
    EXPECT_EQ(std::string(e.what()), file.string() + ": key file is empty");
  }
}

TEST(SecretVaultKey, TheCredentialStoreAndTheVaultRacingOnAFreshHomeShareOneKey) {
  // The race exists only while there is no key file, so each round starts with a fresh home.
  for (int round = 0; round < 20; ++round) {
    TempDir home;
    const fs::path folder = home.path() / ".corvanta";
    auto store = credentials::open_file_store(folder);
    BotSecretVault vault(folder / "vault.key");
    std::string vault_key;
    {
      // Both threads are joined at the end of this block, so vault_key is complete before it is
      // read below.
      std::jthread a([&] { store->set_password(store->entry("svc", "acct"), "pw"); });
      std::jthread b([&] { vault_key = vault.key(); });
    }
    // both used the key that the file holds
    EXPECT_EQ(vault_key, derive_vault_key(read_file(folder / "vault.key")));
    // Fails if the store had sealed the password with a key that the vault then replaced.
    EXPECT_EQ(store->get_password(store->entry("svc", "acct")), "pw");
  }
}

TEST(SecretVaultCipher, SealsWithAFreshNonceWhatStandardGcmOpens) {
  const std::string key = derive_vault_key(std::string(32, '\x07'));
  for (const std::string& value : {std::string("sk-live-123"), std::string(), std::string(100000, 'x')}) {
    const SealedSecret a = encrypt_secret(key, value);
    const SealedSecret b = encrypt_secret(key, value);
    EXPECT_EQ(a.nonce.size(), 12u);
    // Using a GCM nonce twice under one key exposes how the plaintexts differ and allows forged
    // tags, so even equal values need new nonces.
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    // The 16-byte tag is part of the ciphertext, so an empty value still gives 16 bytes.
    EXPECT_EQ(a.ciphertext.size(), value.size() + 16);
    // Opened by the general cipher function, not by the vault, which shows that the sealed form is
    // plain AES-256-GCM.
    EXPECT_EQ(crypto::aes256_gcm_open(key, a.nonce, a.ciphertext), value);
    EXPECT_EQ(crypto::aes256_gcm_open(key, b.nonce, b.ciphertext), value);
  }
  try {
    // The length is checked before sealing: "short" has 5 bytes, and the message names both sizes.
    encrypt_secret("short", "v");
    ADD_FAILURE() << "a short key was used";
  } catch (const VaultError& e) {
    EXPECT_EQ(std::string(e.what()), "Cipher init: a key of 5 bytes, not 32");
  }
}

}  // namespace
}  // namespace corvanta::bots::secret_vault
