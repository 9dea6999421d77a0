/*
 * Loads and saves config.json in the global folder and turns its record to and from JSON text. A
 * load that finds no file saves the defaults and returns them; otherwise it parses the text and
 * replaces both storage paths with ones below the current global folder. Failures caught on the
 * way are rethrown as Error, so callers have one type to handle.
 */
#include "corvanta/config/config.h"

#include <fmt/format.h>

#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::config {
namespace fs = std::filesystem;

namespace {

fs::path global_dir() {
  try {
    return files::global_dir();
  } catch (const std::exception&) {
    throw Error("Could not find home directory");
  }
}

void utf8_path(const fs::path& p) {
  if (!text::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
}

}  // namespace

bool read_url(const json::Value& v, Url& out, json::fields::Failure& err) {
  std::string text;
  if (!json::fields::read_string(v, text, err.text)) return json::fields::failed_at(v, err);
  try {
    // out is assigned only once normalize_url has returned, so a refused URL leaves it as it was
    // and its reason goes into the field failure.
    out = normalize_url(text);
    return true;
  } catch (const Error& e) {
    return json::fields::fail_at(v, err, json::invalid_value(json::describe(v), e.what()));
  }
}

void write_url(std::string& out, const Url& url) { json::fields::write_string(out, url); }

bool read_path(const json::Value& v, Path& out, json::fields::Failure& err) {
  std::string text;
  if (!json::fields::read_string(v, text, err.text)) return json::fields::failed_at(v, err);
  out = std::move(text);
  return true;
}

void write_path(std::string& out, const Path& path) { json::fields::write_string(out, path.native()); }

fs::path ensure_global_dir() {
  const fs::path dir = global_dir();
  try {
    files::make_private_folder(dir);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  return dir;
}

Config default_config(const fs::path& global) {
  return Config{std::string(kDefaultApiUrl), global / "token.json", global / "providers.json", ColorScheme{}};
}

std::string config_to_json_text(const Config& c) {
  // A native path can hold bytes that are not UTF-8, which JSON text cannot carry, so both paths
  // are checked before anything is written.
  utf8_path(c.token_storage_path);
  utf8_path(c.provider_storage_path);
  std::string out;
  write_config_object(out, c);
  return json::pretty_text(out);
}

Config config_from_json_text(std::string_view text) {
  auto r = json::read_document(text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_config); });
  if (!r) throw Error(r.error().to_string());
  return std::move(r).value();
}

Config load_config() {
  const fs::path global = ensure_global_dir();
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(global / "config.json");
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  if (!file) {
    Config fresh = default_config(global);
    // A failed save throws out of the load as well: the defaults are never returned without having
    // been stored.
    save_config(fresh);
    return fresh;
  }
  Config c = config_from_json_text(file->text);
  // the recorded paths are fixed; whatever the file says is not used
  c.token_storage_path = global / "token.json";
  c.provider_storage_path = global / "providers.json";
  return c;
}

void save_config(const Config& config) {
  const fs::path global = ensure_global_dir();
  // The text is complete before the file is touched, so a path that is not UTF-8 throws with the
  // old config.json still in place.
  const std::string text = config_to_json_text(config);
  try {
    json::write_file_text(global / "config.json", text, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

fs::path triggers_dir() {
  try {
    return files::global_dir() / "triggers";
  } catch (const std::exception&) {
    // Without a home folder the working directory is used; if that cannot be read either, the
    // result is the relative path .corvanta/triggers.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return (ec ? fs::path{} : cwd) / ".corvanta" / "triggers";
  }
}

}  // namespace corvanta::config
