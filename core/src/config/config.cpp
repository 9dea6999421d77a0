#include "corvanta/config/config.h"

#include <fmt/format.h>

#include <system_error>

#include "corvanta/files/files.h"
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

ColorScheme read_scheme(const json::Value& v) {
  static constexpr json::Field fields[] = {{"green_teal"}, {"light_blue"}, {"dark_bg"}, {"text_color"}};
  ColorScheme out;
  std::string* slots[] = {&out.green_teal, &out.light_blue, &out.dark_bg, &out.text_color};
  json::read_record(v, {"struct ColorScheme", fields, json::RecordForm::document},
                    [&](std::size_t i, const json::Value& f) { *slots[i] = json::read_string(f); });
  return out;
}

std::string read_url(const json::Value& v) {
  const std::string text = json::read_string(v);
  try {
    return normalize_url(text);
  } catch (const Error& e) {
    json::fail_at(v, json::invalid_value(json::describe(v), e.what()));
  }
}

Config read_config(const json::Value& v) {
  static constexpr json::Field fields[] = {
      {"api_url"}, {"token_storage_path"}, {"provider_storage_path"}, {"color_scheme"}};
  Config out;
  json::read_record(v, {"struct Config", fields, json::RecordForm::document},
                    [&](std::size_t i, const json::Value& f) {
                      switch (i) {
                        case 0: out.api_url = read_url(f); break;
                        case 1: out.token_storage_path = json::read_string(f); break;
                        case 2: out.provider_storage_path = json::read_string(f); break;
                        case 3: out.color_scheme = read_scheme(f); break;
                      }
                    });
  return out;
}

const std::string& utf8_path(const fs::path& p) {
  if (!text::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return p.native();
}

}  // namespace

fs::path ensure_global_dir() {
  const fs::path dir = global_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("{}: {}", dir.string(), ec.message()));
  return dir;
}

Config default_config(const fs::path& global) {
  return Config{std::string(kDefaultApiUrl), global / "token.json", global / "providers.json", ColorScheme{}};
}

std::string config_to_json_text(const Config& c) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.field("api_url", c.api_url);
  w.field("token_storage_path", utf8_path(c.token_storage_path));
  w.field("provider_storage_path", utf8_path(c.provider_storage_path));
  w.key("color_scheme").begin_object();
  w.field("green_teal", c.color_scheme.green_teal);
  w.field("light_blue", c.color_scheme.light_blue);
  w.field("dark_bg", c.color_scheme.dark_bg);
  w.field("text_color", c.color_scheme.text_color);
  w.end_object();
  w.end_object();
  return out;
}

Config config_from_json_text(std::string_view text) {
  auto r = json::read_document(text, read_config);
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
  const std::string text = config_to_json_text(config);
  try {
    json::write_file_text(global / "config.json", text);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

fs::path triggers_dir() {
  try {
    return files::global_dir() / "triggers";
  } catch (const std::exception&) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return (ec ? fs::path{} : cwd) / ".corvanta" / "triggers";
  }
}

}  // namespace corvanta::config
