/*
 * Reads, saves and removes the reviewer's keys in the credential store under the global directory.
 * A name is checked against kCredentialNames before the store is opened, and store calls run
 * inside guarded, which rewords a StoreError to say which credential was concerned. The store is
 * opened anew for each operation.
 */
#include "reviewer/commands/reviewer_credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/files/files.h"
#include "corvanta/json/write.h"

namespace corvanta::desktop::reviewer::commands {
namespace {

// Part of the key of each entry: with another value, credentials saved earlier would no longer be
// found.
constexpr std::string_view kService = "com.corvanta.reviewer";

void check_name(std::string_view name) {
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), name) == kCredentialNames.end())
    throw std::runtime_error(
        fmt::format("unknown reviewer credential `{}`, expected one of github_token, "
                    "anthropic_api_key, openai_api_key",
                    name));
}

std::shared_ptr<credentials::CredentialStore> store() { return credentials::open_file_store(files::global_dir()); }

// The store's own failures say what failed, never a value.
template <class F>
auto guarded(std::string_view what, F f) {
  try {
    return f();
  } catch (const credentials::StoreError& e) {
    throw std::runtime_error(
        fmt::format("the reviewer's {} could not be reached in the credential store: {}", what, e.what()));
  }
}

}  // namespace

std::optional<std::string> stored_credential(std::string_view name) {
  check_name(name);
  return guarded(name, [&] {
    auto s = store();
    // No value means that nothing is saved under this name; a store that fails throws instead.
    return s->get_password(s->entry(kService, name));
  });
}

std::string set_credential(std::string_view name, std::string_view value) {
  check_name(name);
  // Refuses an empty value and one of blanks only. The test does not trim: " abc " is passed to
  // the store with its spaces.
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos)
    throw std::runtime_error(fmt::format("the reviewer's {} is empty: type it first", name));
  guarded(name, [&] {
    auto s = store();
    s->set_password(s->entry(kService, name), value);
    return 0;
  });
  return "null";
}

std::string clear_credential(std::string_view name) {
  check_name(name);
  const bool had = guarded(name, [&] {
    auto s = store();
    return s->delete_credential(s->entry(kService, name));
  });
  // Tells whether there was anything to remove, so clearing an absent credential is no error.
  return had ? "true" : "false";
}

std::string credential_status() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (std::string_view name : kCredentialNames) {
    // The value is read only to learn whether it exists; the answer holds booleans, and the copy
    // is wiped before its memory is released.
    std::optional<std::string> value = stored_credential(name);
    w.field(name, value.has_value());
    if (value) credentials::wipe(*value);
  }
  w.end_object();
  return out;
}

}  // namespace corvanta::desktop::reviewer::commands
