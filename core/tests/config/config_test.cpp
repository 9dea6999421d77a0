#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "corvanta/config/config.h"
#include "corvanta/config/providers.h"
#include "corvanta/config/startup.h"
#include "corvanta/log/log.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::config {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

fs::path global(const testkit::TestHome& h) { return h.home() / ".corvanta"; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// No provider keys from the machine running the tests.
struct NoKeys {
  testkit::ScopedEnv a{"ANTHROPIC_API_KEY", std::nullopt};
  testkit::ScopedEnv o{"OPENAI_API_KEY", std::nullopt};
  testkit::ScopedEnv g{"GOOGLE_API_KEY", std::nullopt};
};

TEST(Config, FirstLoadWritesTheDefaultThenReadsIt) {
  testkit::TestHome h;
  const Config c = load_config();
  EXPECT_EQ(c, default_config(global(h)));
  EXPECT_EQ(c.token_storage_path, global(h) / "token.json");
  EXPECT_EQ(read_file(global(h) / "config.json"),
            "{\n  \"api_url\": \"https://corvanta.dev/\",\n  \"token_storage_path\": \"" +
                (global(h) / "token.json").string() + "\",\n  \"provider_storage_path\": \"" +
                (global(h) / "providers.json").string() +
                "\",\n  \"color_scheme\": {\n    \"green_teal\": \"#00E699\",\n    \"light_blue\": \"#11B3DE\",\n"
                "    \"dark_bg\": \"#0D1117\",\n    \"text_color\": \"#FFFFFF\"\n  }\n}");
  EXPECT_EQ(load_config(), c);
}

TEST(Config, StoragePathsAreFixedAndUrlsSerialised) {
  testkit::TestHome h;
  const std::string text = R"({"api_url": "HTTPS://Example.COM:443", "token_storage_path": "/elsewhere/t.json",
    "provider_storage_path": "/elsewhere/p.json", "extra": 1,
    "color_scheme": {"green_teal": "a", "light_blue": "b", "dark_bg": "c", "text_color": "d", "x": 2}})";
  write_file(global(h) / "config.json", text);
  Config c = load_config();
  EXPECT_EQ(c.api_url, "https://example.com/");
  EXPECT_EQ(c.token_storage_path, global(h) / "token.json");
  EXPECT_EQ(c.provider_storage_path, global(h) / "providers.json");
  EXPECT_EQ(c.color_scheme, (ColorScheme{"a", "b", "c", "d"}));
  EXPECT_EQ(read_file(global(h) / "config.json"), text);  // loading does not rewrite

  save_config(c);
  const std::string saved = read_file(global(h) / "config.json");
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("\"x\""), std::string::npos);
  EXPECT_EQ(load_config(), c);

  struct Case {
    const char* in;
    const char* out;
  };
  const Case urls[] = {{"https://a.example", "https://a.example/"},
                       {"http://a.example:8080/x?q=1#f", "http://a.example:8080/x?q=1#f"},
                       {"  wss://A.example:443/s ", "wss://a.example/s"},
                       {"mailto:me@example.com", "mailto:me@example.com"}};
  for (const Case& u : urls) EXPECT_EQ(normalize_url(u.in), u.out) << u.in;
}

// Expected texts are those of a browser's URL parser for the same input.
TEST(ConfigUrl, SerialisedAsTheUrlStandardDoes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // dot segments, also escaped, and never above the root
      {"https://example.com/../x", "https://example.com/x"},
      {"https://example.com/a/b/../../../x", "https://example.com/x"},
      {"https://example.com/a/./b/.", "https://example.com/a/b/"},
      {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
      {"https://example.com/a/..", "https://example.com/"},
      // escapes: each part has its own set; "%" and escapes already there stay
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/ä?ä#ä", "https://example.com/%C3%A4?%C3%A4#%C3%A4"},
      {"http://a/^|`{}\"<>'", "http://a/^|%60%7B%7D%22%3C%3E'"},
      {"http://a/?'\"`<>", "http://a/?%27%22`%3C%3E"},
      {"http://a/#`\"<> ", "http://a/#%60%22%3C%3E"},
      // backslashes and missing or extra slashes of web addresses
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com", "https://example.com/"},
      {"https:///\\example.com/x", "https://example.com/x"},
      // scheme, host and port
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://a.example:8080/x?q=1#f", "http://a.example:8080/x?q=1#f"},
      {"  wss://A.example:443/s ", "wss://a.example/s"},
      {"ws://a:80", "ws://a/"},
      {"https://a\tb\n.example/", "https://ab.example/"},
      {"https://a..b/", "https://a..b/"},
      // credentials
      {"https://user:p@ss@example.com/", "https://user:p%40ss@example.com/"},
      {"https://:@example.com/", "https://example.com/"},
      {"https://u%20x:@example.com/", "https://u%20x@example.com/"},
      // addresses and international names
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      // other schemes: hosts keep their case, backslashes are not slashes
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"urn:isbn:0451450523", "urn:isbn:0451450523"},
      {"foo://Host/a/../b", "foo://Host/b"},
      {"foo:/a/./b/..", "foo:/a/"},
      {"foo://", "foo://"},
      {"file:///tmp/../x", "file:///x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/x", "file:///x"},
      {"file:x", "file:///x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_url(c.in), c.out) << c.in;

  for (const char* bad : {"http://1.2.3.256/", "http://999999999999/", "foo://h\\x/..", "https://",
                          "https://exa mple.com/", "http://a:65536/", "http://a:b/", "http://[::1/", "http://a<b/",
                          "no-scheme", "1http://a/", "https://ex%00ample/", "http://xn--/", "foo://u@/", ""}) {
    EXPECT_THROW(normalize_url(bad), Error) << bad;
  }
  EXPECT_EQ(error_of([] { normalize_url("no-scheme"); }), "relative URL without a base");

  // the file's text is read the same way
  testkit::TestHome h;
  write_file(global(h) / "config.json",
             R"({"api_url": "https:\\\\example.com\\a\\..\\b c", "token_storage_path": "t",
                 "provider_storage_path": "p",
                 "color_scheme": {"green_teal": "a", "light_blue": "b", "dark_bg": "c", "text_color": "d"}})");
  EXPECT_EQ(load_config().api_url, "https://example.com/b%20c");
}

TEST(Config, BadFilesFailWithTheReadersMessage) {
  testkit::TestHome h;
  const std::string scheme =
      R"("color_scheme": {"green_teal": "a", "light_blue": "b", "dark_bg": "c", "text_color": "d"})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"api_url": "https://x", "token_storage_path": "t", "provider_storage_path": "p"})",
       "missing field `color_scheme` at line 1 column 81"},
      {R"({"api_url": "https://x", "token_storage_path": "t", "provider_storage_path": "p",
"color_scheme": {"green_teal": "a", "light_blue": "b", "dark_bg": "c"}})",
       "missing field `text_color` at line 2 column 70"},
      {R"({"api_url": "no-scheme", "api_url": "https://x"})",
       "invalid value: string \"no-scheme\", expected relative URL without a base at line 1 column 23"},
      {R"({"api_url": "https://x", "api_url": "https://y", "token_storage_path": "t"})",
       "duplicate field `api_url` at line 1 column 34"},
      {R"({"api_url": "https://x", "token_storage_path": "t", "provider_storage_path": 5, )" + scheme + "}",
       "invalid type: integer `5`, expected a string at line 1 column 78"},
  };
  for (const Case& c : cases) {
    write_file(global(h) / "config.json", c.text);
    EXPECT_EQ(error_of([] { load_config(); }), c.error) << c.text;
    EXPECT_EQ(read_file(global(h) / "config.json"), c.text);  // not replaced by the default
  }
}

TEST(Config, NoHomeFolderAndTriggers) {
  testkit::TestHome h;
  EXPECT_EQ(triggers_dir(), global(h) / "triggers");
  EXPECT_FALSE(fs::exists(triggers_dir()));  // nothing is created

  // HOME pointing below a file: the global folder cannot be made
  write_file(h.work() / "file", "x");
  testkit::ScopedEnv home("HOME", (h.work() / "file").string());
  EXPECT_NE(error_of([] { load_config(); }), "no error");
  EXPECT_NE(error_of([] { save_config(Config{}); }), "no error");
}

fs::path providers_file(const testkit::TestHome& h) { return global(h) / "providers.json"; }

TEST(Providers, FirstStartWritesTheDefaultOwnerOnly) {
  testkit::TestHome h;
  NoKeys keys;
  const ProviderConfig c = load_provider_config();
  EXPECT_EQ(c, default_provider_config());
  EXPECT_EQ(read_file(providers_file(h)),
            "{\n  \"active_provider\": \"claude-max\",\n  \"providers\": {\n    \"claude-max\": {\n"
            "      \"type\": \"claude-max\",\n      \"name\": \"claude-max\",\n      \"enabled\": true\n    }\n  }\n}");
  EXPECT_EQ(mode_of(providers_file(h)), 0600u);
  EXPECT_EQ(load_provider_config(), c);
}

TEST(Providers, KeysFromTheEnvironment) {
  testkit::TestHome h;
  NoKeys keys;
  testkit::ScopedEnv a("ANTHROPIC_API_KEY", "sk-ant");
  testkit::ScopedEnv g("GOOGLE_API_KEY", "");  // empty counts as set
  const ProviderConfig c = load_provider_config();
  ASSERT_EQ(c.providers.size(), 3u);
  EXPECT_EQ(c.providers.at("anthropic"),
            (Provider{ProviderKind::anthropic, "anthropic", "sk-ant", "", "claude-sonnet-4-20250514", true}));
  EXPECT_EQ(c.providers.at("gemini"), (Provider{ProviderKind::gemini, "gemini", "", "", "gemini-pro", true}));
  EXPECT_EQ(c.active_provider, "claude-max");
  EXPECT_NE(read_file(providers_file(h)).find("\"api_key\": \"sk-ant\""), std::string::npos);
}

TEST(Providers, FileFormsRoundTrip) {
  testkit::TestHome h;
  write_file(providers_file(h), R"({
  "providers": {
    "mm": {"model": "m1", "name": "mm", "api_key": "k", "base_url": "https://mm", "enabled": false, "type": "minimax"},
    "api": {"type": "anthropic-api", "name": "not-api", "api_key": "k2", "model": "m2", "enabled": true},
    "dup": {"type": "claude-max", "name": "first", "enabled": true},
    "dup": {"type": "openai", "name": "second", "api_key": "k3", "model": "gpt", "enabled": true}
  },
  "activeProvider": "mm",
  "unknown": 1
})");
  ::chmod(providers_file(h).c_str(), 0644);
  ProviderConfig c = load_provider_config();
  EXPECT_EQ(c.active_provider, "mm");
  EXPECT_EQ(c.providers.at("mm"), (Provider{ProviderKind::minimax, "mm", "k", "https://mm", "m1", false}));
  EXPECT_EQ(c.providers.at("api"), (Provider{ProviderKind::anthropic_api, "not-api", "k2", "", "m2", false}));
  EXPECT_EQ(c.providers.at("dup").name, "second");

  save_provider_config(c);
  EXPECT_EQ(mode_of(providers_file(h)), 0600u);
  const std::string saved = read_file(providers_file(h));
  EXPECT_NE(saved.find("\"active_provider\": \"mm\""), std::string::npos);
  EXPECT_EQ(saved.find("activeProvider"), std::string::npos);
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_NE(
      saved.find(
          "\"api\": {\n      \"type\": \"anthropic-api\",\n      \"name\": \"not-api\",\n      \"api_key\": \"k2\",\n"
          "      \"model\": \"m2\"\n    }"),
      std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"type\": \"minimax\",\n      \"name\": \"mm\",\n      \"api_key\": \"k\",\n      \"base_url\""),
            std::string::npos);
  EXPECT_EQ(load_provider_config(), c);
}

TEST(Providers, BadFilesFail) {
  testkit::TestHome h;
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string head = R"({"active_provider": "a", "providers": {"a": )";
  const Case cases[] = {
      {head + R"({"type": "mistral", "name": "a"}}})",
       "unknown variant `mistral`, expected one of `anthropic`, `openai`, `gemini`, `minimax`, `claude-max`, "
       "`anthropic-api`"},
      {head + R"({"name": "a", "enabled": true}}})", "missing field `type`"},
      {head + R"({"type": "minimax", "name": "a", "api_key": "k", "model": "m", "enabled": true}}})",
       "missing field `base_url`"},
      {head + R"({"type": "anthropic", "name": "a", "api_key": "k", "model": "m"}}})", "missing field `enabled`"},
      {head + R"({"type": "claude-max", "type": "claude-max", "name": "a", "enabled": true}}})",
       "duplicate field `type`"},
      {head + R"({"type": "claude-max", "name": "a", "name": "b", "enabled": true}}})", "duplicate field `name`"},
      {head + R"(["claude-max", "a", true]}})", "invalid type: sequence, expected internally tagged enum Provider"},
      {head + R"({"type": 5, "name": "a"}}})", "invalid type: integer `5`, expected variant identifier"},
      {head + R"({"type": "claude-max", "name": "a", "enabled": "yes"}}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"active_provider": "a", "activeProvider": "b", "providers": {}})", "duplicate field `active_provider`"},
      {R"({"providers": {}})", "missing field `active_provider` at line 1 column 17"},
      {R"({"active_provider": "a"})", "missing field `providers`"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    write_file(providers_file(h), c.text);
    const std::string error = error_of([] { load_provider_config(); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    EXPECT_EQ(read_file(providers_file(h)), c.text);
  }
}

// The lines logged while it lives, under the daemon's default filter and
// without colours.
struct LogLines {
  LogLines() { log::init("corvanta_daemon=info"); }
  std::string all() const { return capture.text(); }
  testkit::ScopedEnv filter{"CORVANTA_LOG", std::nullopt};
  testkit::ScopedEnv colour{"NO_COLOR", "1"};
  testkit::LogCapture capture;
};

TEST(StartupFiles, EmptyHome) {
  testkit::TestHome h;
  NoKeys keys;
  LogLines logs;
  const StartupFiles f = load_startup_files();
  EXPECT_EQ(f.project_count, 0u);
  EXPECT_EQ(f.provider_count, 1u);
  EXPECT_EQ(f.project_registry->read()->version, "");
  EXPECT_TRUE(f.project_colors->read()->colors.empty());
  EXPECT_TRUE(fs::exists(providers_file(h)));
  EXPECT_FALSE(fs::exists(global(h) / "project_registry.json"));
  EXPECT_FALSE(fs::exists(global(h) / "project_colors.json"));
  const std::string out = logs.all();
  EXPECT_NE(out.find("INFO corvanta_daemon::main: Loaded 0 projects, 1 providers"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
}

TEST(StartupFiles, BrokenFilesAreMovedAsideWithWarnings) {
  testkit::TestHome h;
  NoKeys keys;
  LogLines logs;
  const std::string registry_text = "{\"projects\": {\"x\": ";
  const std::string colors_text = R"({"colors": {"/a": {"color_name": "Custom"}}})";
  const std::string providers_text = R"({"active_provider": "m", "providers": {"m": {"type": "mistral"}}})";
  write_file(global(h) / "project_registry.json", registry_text);
  write_file(global(h) / "project_colors.json", colors_text);
  write_file(providers_file(h), providers_text);

  const StartupFiles f = load_startup_files();
  EXPECT_EQ(f.project_count, 0u);
  EXPECT_EQ(*f.provider_config->read(), default_provider_config());
  EXPECT_TRUE(f.project_colors->read()->colors.empty());

  // each broken file is kept whole under a .bak name; nothing takes its place
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::directory_iterator(global(h))) copies[e.path().filename().string()] = read_file(e.path());
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& [name, text] : copies) {
    if (name.starts_with("project_registry.json.bak."))
      EXPECT_EQ(text, registry_text);
    else if (name.starts_with("project_colors.json.bak."))
      EXPECT_EQ(text, colors_text);
    else if (name.starts_with("providers.json.bak."))
      EXPECT_EQ(text, providers_text);
    else
      ADD_FAILURE() << name;
  }

  const std::string out = logs.all();
  for (const char* line : {
           "WARN corvanta_daemon::main: Failed to load project registry from ~/.corvanta/project_registry.json: "
           "Failed to parse project registry. Starting with an empty registry.",
           "WARN corvanta_daemon::main: To fix: delete or repair ~/.corvanta/project_registry.json",
           "WARN corvanta_daemon::main: Failed to load project colors from ~/.corvanta/project_colors.json: "
           "Failed to parse project colors. Starting fresh.",
           "WARN corvanta_daemon::main: To fix: delete or repair ~/.corvanta/project_colors.json",
           "WARN corvanta_daemon::main: Failed to load provider config from ~/.corvanta/providers.json: unknown "
           "variant `mistral`",
           "WARN corvanta_daemon::main: To fix: delete or repair ~/.corvanta/providers.json",
           "was moved to ",
           "INFO corvanta_daemon::main: Loaded 0 projects, 1 providers",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  for (const auto& [name, text] : copies) {
    EXPECT_NE(out.find("moved to " + (global(h) / name).string()), std::string::npos) << name;
  }
}

TEST(Providers, WiderFileIsMadeOwnerOnlyWhenLoaded) {
  testkit::TestHome h;
  NoKeys keys;
  LogLines logs;
  write_file(providers_file(h), R"({"active_provider": "claude-max", "providers": {}})");
  for (const mode_t found : {0644u, 0660u}) {
    ASSERT_EQ(::chmod(providers_file(h).c_str(), found), 0);
    EXPECT_EQ(load_provider_config().active_provider, "claude-max");
    EXPECT_EQ(mode_of(providers_file(h)), 0600u);
    EXPECT_NE(logs.all().find(fmt::format("WARN corvanta_daemon::main: {} was readable by others (mode {:04o}); its "
                                          "mode is now 0600",
                                          providers_file(h).string(), found)),
              std::string::npos)
        << logs.all();
  }
  // a file already owner-only is left alone and not mentioned
  const std::size_t before = logs.all().size();
  load_provider_config();
  EXPECT_EQ(logs.all().size(), before);
}

// A FIFO, a device or an oversized file in place of a file: start-up goes on
// without waiting, with the warnings of a broken file, and the entry is moved aside.
TEST(StartupFiles, SpecialFilesAreMovedAsideWithoutWaiting) {
  enum Kind { fifo, dev_zero, too_large };
  struct Case {
    std::string file;
    const char* warning;
    std::string valid;  // a document the file may hold
  };
  const Case files[] = {
      {"project_registry.json", "Failed to load project registry from ~/.corvanta/project_registry.json",
       R"({"projects": {}})"},
      {"project_colors.json", "Failed to load project colors from ~/.corvanta/project_colors.json", R"({"colors": {}})"},
      {"providers.json", "Failed to load provider config from ~/.corvanta/providers.json",
       R"({"active_provider": "a", "providers": {}})"},
  };
  for (const Case& c : files) {
    for (const Kind kind : {fifo, dev_zero, too_large}) {
      SCOPED_TRACE(c.file + " " + std::to_string(kind));
      testkit::TestHome h;
      NoKeys keys;
      LogLines logs;
      testkit::ScopedEnv limit("CORVANTA_MAX_FILE_BYTES", "64");
      const fs::path path = global(h) / c.file;
      fs::create_directories(global(h));
      switch (kind) {
        case fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case dev_zero: fs::create_symlink("/dev/zero", path); break;
        case too_large: write_file(path, c.valid + std::string(64, ' ')); break;
      }
      const StartupFiles f = load_startup_files();
      EXPECT_EQ(f.project_count, 0u);
      EXPECT_EQ(f.provider_count, 1u);
      const std::string out = logs.all();
      EXPECT_NE(out.find(std::string("WARN corvanta_daemon::main: ") + c.warning), std::string::npos) << out;
      EXPECT_NE(out.find("was moved to " + path.string() + ".bak."), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      std::size_t copies = 0;
      for (const auto& e : fs::directory_iterator(global(h)))
        copies += e.path().filename().string().starts_with(c.file + ".bak.");
      EXPECT_EQ(copies, 1u);
    }
  }
}

TEST(StartupFiles, MoveAsideNeverReplacesAnEarlierCopy) {
  testkit::TempDir dir;
  write_file(dir / "f.json", "one");
  const fs::path first = move_aside(dir / "f.json");
  write_file(dir / "f.json", "two");
  const fs::path second = move_aside(dir / "f.json");
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");
  EXPECT_FALSE(fs::exists(dir / "f.json"));
}

}  // namespace
}  // namespace corvanta::config
