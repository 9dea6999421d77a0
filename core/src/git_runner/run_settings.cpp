// The one list of the settings that have git run something: what each is
// for and how git reads whether, as set, it runs. The settings reader lists
// by its pattern, and the trust question, the status notes and the
// change's refusals read each setting through it.

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "corvanta/git_runner/git_runner.h"

namespace corvanta::git_runner {
namespace fs = std::filesystem;

namespace {

// How a setting's value says whether it runs something.
enum class Reading {
  always,              // named at all, it does
  program,             // a non-empty value names a program (or a place one is)
  boolean,             // read as git reads a boolean; a value git refuses counts as on
  boolean_or_program,  // a boolean, or a program's path (core.fsmonitor)
  transport,           // anything but "never" lets a transport open (protocol.*.allow)
  command,             // "!command" runs a command (submodule.<n>.update)
  off,                 // starts nothing
};

// A key's middle part: none (section.variable), any (section.<x>.variable)
// or both.
enum class Middle { none, any, both };

struct Entry {
  std::string_view section;
  Middle middle;
  std::string_view variable;  // "*": any
  SettingUse use;
  Reading reading;
};

// The first entry a key matches is its own: the particular before the
// section's rest.
constexpr Entry kList[] = {
    {"core", Middle::none, "hookspath", SettingUse::hooks, Reading::always},
    {"core", Middle::none, "fsmonitor", SettingUse::fsmonitor, Reading::boolean_or_program},
    {"core", Middle::none, "sshcommand", SettingUse::transport, Reading::program},
    {"core", Middle::none, "gitproxy", SettingUse::transport, Reading::program},
    {"core", Middle::none, "askpass", SettingUse::program, Reading::program},
    {"core", Middle::none, "pager", SettingUse::program, Reading::program},
    {"core", Middle::none, "editor", SettingUse::program, Reading::program},
    {"core", Middle::none, "alternaterefscommand", SettingUse::program, Reading::program},
    {"sequence", Middle::none, "editor", SettingUse::program, Reading::program},
    {"filter", Middle::any, "clean", SettingUse::filter, Reading::program},
    {"filter", Middle::any, "smudge", SettingUse::filter, Reading::program},
    {"filter", Middle::any, "process", SettingUse::filter, Reading::program},
    {"filter", Middle::both, "*", SettingUse::other, Reading::off},
    {"merge", Middle::any, "driver", SettingUse::merge_driver, Reading::program},
    {"merge", Middle::none, "verifysignatures", SettingUse::signing, Reading::boolean},
    {"merge", Middle::both, "*", SettingUse::other, Reading::off},
    {"diff", Middle::any, "textconv", SettingUse::textconv, Reading::program},
    {"diff", Middle::any, "command", SettingUse::diff_driver, Reading::program},
    {"diff", Middle::none, "external", SettingUse::diff_driver, Reading::program},
    {"gpg", Middle::none, "program", SettingUse::signing, Reading::program},
    {"gpg", Middle::any, "program", SettingUse::signing, Reading::program},
    {"gpg", Middle::any, "defaultkeycommand", SettingUse::signing, Reading::program},
    {"gpg", Middle::both, "*", SettingUse::other, Reading::off},
    {"commit", Middle::none, "gpgsign", SettingUse::signing, Reading::boolean},
    {"tag", Middle::none, "gpgsign", SettingUse::signing, Reading::boolean},
    // "if-asked" is no boolean: it signs when the server asks
    {"push", Middle::none, "gpgsign", SettingUse::signing, Reading::boolean},
    {"log", Middle::none, "showsignature", SettingUse::signing, Reading::boolean},
    {"credential", Middle::none, "helper", SettingUse::credential, Reading::program},
    {"credential", Middle::any, "helper", SettingUse::credential, Reading::program},
    {"credential", Middle::both, "*", SettingUse::other, Reading::off},
    {"protocol", Middle::none, "allow", SettingUse::transport, Reading::transport},
    {"protocol", Middle::any, "allow", SettingUse::transport, Reading::transport},
    {"protocol", Middle::both, "*", SettingUse::other, Reading::off},
    {"remote", Middle::any, "promisor", SettingUse::partial_clone, Reading::boolean},
    {"remote", Middle::any, "uploadpack", SettingUse::transport, Reading::program},
    {"remote", Middle::any, "receivepack", SettingUse::transport, Reading::program},
    {"remote", Middle::any, "vcs", SettingUse::transport, Reading::program},
    {"remote", Middle::any, "proxy", SettingUse::transport, Reading::program},
    // the remote a partial clone fetches missing objects from
    {"extensions", Middle::none, "partialclone", SettingUse::partial_clone, Reading::program},
    {"uploadpack", Middle::none, "packobjectshook", SettingUse::program, Reading::program},
    {"ssh", Middle::none, "variant", SettingUse::transport, Reading::off},
    {"interactive", Middle::none, "difffilter", SettingUse::program, Reading::program},
    {"web", Middle::none, "browser", SettingUse::program, Reading::program},
    {"submodule", Middle::any, "update", SettingUse::program, Reading::command},
    {"mergetool", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"difftool", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"guitool", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"sendemail", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"browser", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"man", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"pager", Middle::both, "*", SettingUse::program, Reading::boolean},
    {"instaweb", Middle::both, "*", SettingUse::program, Reading::boolean},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool runs_by(Reading reading, const std::optional<std::string>& value) {
  const bool named = value && !value->empty();
  switch (reading) {
    case Reading::always: return true;
    case Reading::program: return named;
    case Reading::boolean: return git_boolean(value).value_or(true);
    case Reading::boolean_or_program: {
      const auto b = git_boolean(value);
      return b ? *b : named;
    }
    case Reading::transport: return !(value && equal_folded(*value, "never"));
    case Reading::command: return named && value->front() == '!';
    case Reading::off: return false;
  }
  return true;
}

}  // namespace

std::optional<bool> git_boolean(const std::optional<std::string>& value) {
  if (!value) return true;  // a key alone
  const std::string& v = *value;
  if (v.empty()) return false;
  for (std::string_view yes : {"true", "yes", "on"})
    if (equal_folded(v, yes)) return true;
  for (std::string_view no : {"false", "no", "off"})
    if (equal_folded(v, no)) return false;
  // a number, as git's own integer reader takes it: any base strtoimax
  // reads, then one unit
  errno = 0;
  char* end = nullptr;
  const intmax_t n = std::strtoimax(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str()) return std::nullopt;
  const std::string_view unit(end);
  const intmax_t factor = unit.empty()              ? 1
                          : equal_folded(unit, "k") ? intmax_t{1} << 10
                          : equal_folded(unit, "m") ? intmax_t{1} << 20
                          : equal_folded(unit, "g") ? intmax_t{1} << 30
                                                    : 0;
  if (factor == 0) return std::nullopt;
  // git reads it as an int: one past that range it refuses
  constexpr intmax_t most = std::numeric_limits<int>::max();
  if (n > most / factor || n < -most / factor) return std::nullopt;
  return n != 0;
}

std::optional<SettingRun> run_of(const RunSetting& setting) {
  const std::string_view key = setting.key;
  const auto first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return std::nullopt;
  const std::string_view section = key.substr(0, first), variable = key.substr(last + 1);
  const bool middle = first != last;
  for (const Entry& e : kList) {
    if (!equal_folded(section, e.section)) continue;
    if ((e.middle == Middle::none && middle) || (e.middle == Middle::any && !middle)) continue;
    if (e.variable != "*" && !equal_folded(variable, e.variable)) continue;
    SettingRun run;
    run.use = e.use;
    if (middle) run.driver = std::string(key.substr(first + 1, last - first - 1));
    run.runs = runs_by(e.reading, setting.value);
    return run;
  }
  return std::nullopt;
}

const std::string& run_settings_pattern() {
  static const std::string pattern = [] {
    std::string out;
    for (const Entry& e : kList) {
      const std::string_view variable = e.variable == "*" ? std::string_view(".*") : e.variable;
      auto add = [&](bool middle) {
        if (!out.empty()) out.push_back('|');
        out.push_back('^');
        out.append(e.section);
        out.append("\\.");
        if (middle) out.append(".*\\.");
        out.append(variable);
        out.push_back('$');
      };
      if (e.middle != Middle::any) add(false);
      if (e.middle != Middle::none) add(true);
    }
    return out;
  }();
  return pattern;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  if (ea || eb || ca.empty() || cb.empty()) return !a.empty() && plain(a) == plain(b);
  return plain(ca) == plain(cb);
}

}  // namespace corvanta::git_runner
