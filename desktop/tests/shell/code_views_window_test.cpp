// The terminal and the diff as the real window draws them (WebKitGTK under
// Xvfb, the program's own shell, context and content policy, the real
// daemon): printf's aligned columns line up in the terminal's monospace
// grid, vim shows a file's indentation, the Git screen's side-by-side diff
// draws both its sides, and a long coloured flood loses nothing. What
// is drawn is measured in the page by the probe the browser tests use
// (desktop/tests/fixtures/code_views_probe.js) and looked for in the
// window's pixels; the screenshots are kept in desktop/window-e2e/
// (terminal-grid.png, terminal-vim.png, diff-side-by-side.png, diff-rows.png)
// to look at.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/testkit/plain_git.h"
#include "shell_session.h"
#include "x_input.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::click;
using testing::eventually;
using testing::json_text;
using testing::on_main_value;
using testing::ShellSession;
using testing::window_pixels;

std::string probe_source() {
  std::ifstream in(fs::path(CORVANTA_DESKTOP_FIXTURES) / "code_views_probe.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probe's measure of `what` in the page, read.
json::Value measure(WebKitWebView* view, const std::string& what) {
  const std::string answer = ShellSession::js(view, "(" + probe_source() + ")(" + json_text(what) + ")");
  auto value = json::parse(answer);
  if (!value || !value->is_object()) return json::Value();
  return std::move(*value);
}

// The probe's problems as lines; "" when it found none.
std::string problems(const json::Value& measured) {
  const json::Value* list = measured.is_object() ? measured.find("problems") : nullptr;
  if (list == nullptr || !list->is_array()) return "the probe gave no answer";
  std::string out;
  for (const auto& p : list->as_array()) out += (p.is_string() ? p.as_string() : std::string("?")) + "\n";
  return out;
}

double number(const json::Value& v, std::string_view key) {
  const json::Value* n = v.is_object() ? v.find(key) : nullptr;
  return n != nullptr && n->is_number() ? n->to_f64() : -1;
}

// Pixels in the window's rectangle that are not of its most common colour
// (its background): what is drawn there.
int drawn_pixels(GdkPixbuf* shot, double left, double top, double right, double bottom) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  const int x0 = std::max(0, static_cast<int>(left)), y0 = std::max(0, static_cast<int>(top));
  const int x1 = std::min(gdk_pixbuf_get_width(shot), static_cast<int>(right));
  const int y1 = std::min(gdk_pixbuf_get_height(shot), static_cast<int>(bottom));
  std::map<std::uint32_t, int> counts;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  int most = 0, all = 0;
  for (const auto& [colour, n] : counts) {
    most = std::max(most, n);
    all += n;
  }
  return all - most;
}

bool save(GdkPixbuf* shot, const fs::path& file) {
  return gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr) != FALSE;
}

// Whether a picture of the window shows what `drawn` looks for, waited
// for; the picture that does is kept as `file`.
bool drawn_in_window(const std::function<bool(GdkPixbuf*)>& drawn, const fs::path& file) {
  return eventually([&] {
    return on_main_value([&] {
      GdkPixbuf* shot = window_pixels();
      if (shot == nullptr) return false;
      const bool shown = drawn(shot);
      if (shown) save(shot, file);
      g_object_unref(shot);
      return shown;
    });
  });
}

// A project folder in the session's home, and a provider that can answer,
// so the first start does not lead to Settings.
fs::path new_project(ShellSession& session, const std::string& name) {
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / name;
  fs::create_directories(project);
  return project;
}

// The folder of the pictures kept, without the ones a run before kept of these names.
fs::path fresh_artefacts(std::initializer_list<const char*> names) {
  const fs::path artefacts = ShellSession::artefacts();
  for (const char* name : names) fs::remove(artefacts / name);
  return artefacts;
}

// The page's script that types text into the focused terminal, as the
// browser's input events bring what a person types.
std::string type_in_terminal(const std::string& text) {
  return "(() => { const t = document.querySelector('.term-pane.focused .xterm-helper-textarea'); if (!t) return false; "
         "t.dispatchEvent(new InputEvent('input', { data: " +
         json_text(text) + ", inputType: 'insertText', bubbles: true })); return true; })()";
}

// Opens the Terminals screen and a new terminal, and waits for its shell.
void open_terminal(WebKitWebView* view) {
  ASSERT_TRUE(eventually(
      [&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Terminals")) == "true"; }));
  ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main button", "New terminal")) == "true"; }));
  ASSERT_TRUE(eventually(
      [&] {
        return ShellSession::js(view, "document.querySelector('[aria-label=\"Terminal 1 state\"]')?.textContent") ==
               R"("running")";
      },
      30s))
      << ShellSession::js(view, "document.querySelector('main')?.innerText");
}

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", dir.string(), "-c", "user.name=Tester", "-c", "user.email=tester@example.com"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = testkit::run_plain(process::Command{"git", all});
  ASSERT_TRUE(r.status.success()) << r.err;
}

TEST(CodeViewsWindow, TheTerminalIsAMonospaceGridAndTheDiffDrawsBothSides) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path project = new_project(session, "views");
  testkit::write_file(project / "app.py", "def add(a, b):\n    return a + b\n\n\nprint(add(1, 2))\n");
  // a file with more changed blocks than the editor views take: its diff is
  // drawn as rows
  auto long_file = [](bool changed) {
    std::string text;
    for (int i = 1; i <= 4000; ++i)
      text += "value " + std::to_string(i) + (changed && i % 8 == 1 ? " is changed\n" : " is kept\n");
    return text;
  };
  testkit::write_file(project / "long.txt", long_file(false));
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "First commit"});
  testkit::write_file(project / "app.py", "def add(a, b):\n    # the sum\n    return b + a\n\n\nprint(add(1, 2))\n");
  testkit::write_file(project / "long.txt", long_file(true));

  const fs::path artefacts =
      fresh_artefacts({"terminal-grid.png", "terminal-vim.png", "diff-side-by-side.png", "diff-rows.png"});
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ShellSession::watch_refusals(view);
    ASSERT_TRUE(ShellSession::add_project(view, project))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    const std::string shown = "document.querySelector('main')?.innerText";

    // a terminal of the project prints aligned columns
    open_terminal(view);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(ShellSession::js(
                  view, type_in_terminal("clear; printf 'col:%-8s|%-8s|\\n' i W WWWWWWWW i 'a  b  c' 'd    e' '' x\r")),
              "true");
    json::Value grid;
    EXPECT_TRUE(eventually([&] {
      grid = measure(view, "terminal");
      const json::Value* rows = grid.is_object() ? grid.find("rows") : nullptr;
      return rows != nullptr && rows->is_array() && rows->as_array().size() == 4;
    })) << ShellSession::js(view, "document.querySelector('.term-pane.focused .xterm-rows')?.textContent");
    EXPECT_EQ(problems(grid), "") << json::to_string(grid);
    // each row's bars drawn where the page measured them
    const double cell = number(grid, "cell");
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          bool drawn = cell > 0;
          const json::Value* rows = grid.find("rows");
          for (const auto& row : rows ? rows->as_array() : std::vector<json::Value>{}) {
            const json::Value* box = row.find("box");
            const json::Value* bars = row.find("bars");
            if (box == nullptr || bars == nullptr) return false;
            for (const auto& x : bars->as_array())
              drawn = drawn && drawn_pixels(shot, x.to_f64(), number(*box, "top"), x.to_f64() + cell,
                                            number(*box, "bottom")) > 0;
          }
          return drawn;
        },
        artefacts / "terminal-grid.png"))
        << "the bars are not on the screen where the page has them";

    // an editor in the terminal keeps the file's indentation
    ASSERT_EQ(ShellSession::js(view, type_in_terminal("clear; vim -u NONE -N app.py\r")), "true");
    json::Value indent;
    EXPECT_TRUE(eventually([&] {
      indent = measure(view, "indent");
      return problems(indent) != "app.py is not shown\n";
    })) << ShellSession::js(view, "document.querySelector('.term-pane.focused .xterm-rows')?.textContent");
    EXPECT_EQ(problems(indent), "") << json::to_string(indent);
    EXPECT_EQ(number(indent, "cells"), 4);
    // on the screen: the indented line's first cells blank, its text after them
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          const json::Value* box = indent.is_object() ? indent.find("box") : nullptr;
          if (box == nullptr) return false;
          const double cell = number(indent, "cell"), start = number(indent, "start");
          const double top = number(*box, "top"), bottom = number(*box, "bottom");
          const double text_at = start + number(indent, "cells") * cell;
          return drawn_pixels(shot, start, top, text_at - 1, bottom) == 0 &&
                 drawn_pixels(shot, text_at, top, text_at + 6 * cell, bottom) > 0;
        },
        artefacts / "terminal-vim.png"))
        << "the indented line is not drawn indented";
    ShellSession::js(view, type_in_terminal(":q!\r"));

    // the Git screen's diff of the changed file, side by side
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Git")) == "true"; }));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("aside[aria-label='Changed files'] button", "M")) == "true"; }, 30s))
        << ShellSession::js(view, shown);
    json::Value split;
    EXPECT_TRUE(eventually([&] {
      split = measure(view, "split");
      return problems(split).empty();
    })) << problems(split)
        << json::to_string(split);
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          bool drawn = true;
          for (const char* side : {"old", "new"}) {
            const json::Value* s = split.is_object() ? split.find(side) : nullptr;
            const json::Value* box = s ? s->find("box") : nullptr;
            // the text of a few lines at least, on each side
            drawn = drawn && box != nullptr &&
                    drawn_pixels(shot, number(*box, "left"), number(*box, "top"), number(*box, "right"),
                                 number(*box, "bottom")) > 400;
          }
          return drawn;
        },
        artefacts / "diff-side-by-side.png"))
        << "a side of the diff is blank on the screen";

    // the long file's diff as rows, side by side: each row in sight shows the
    // old line on the left and the new one on the right
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(
                 view,
                 "(() => { const b = [...document.querySelectorAll(\"aside[aria-label='Changed files'] button\")]"
                 ".find(b => b.textContent.includes('long.txt')); if (!b) return false; b.click(); return true; })()") ==
             "true";
    }));
    const std::string first_row =
        "(() => { const r = document.querySelector('.git-diff-rows .git-diff-row:nth-child(2)'); if (!r) return null; "
        "return [...r.querySelectorAll('.git-diff-text')].map(t => t.textContent).join(' | '); })()";
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, first_row) == R"("value 1 is kept | value 1 is changed")"; }, 30s))
        << ShellSession::js(view, first_row) << "\n"
        << ShellSession::js(view, shown);
    auto rows_box =
        json::parse(ShellSession::js(view, "document.querySelector('.git-diff-rows')?.getBoundingClientRect() ?? null"));
    ASSERT_TRUE(rows_box && rows_box->is_object());
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          const bool drawn = drawn_pixels(shot, number(*rows_box, "left"), number(*rows_box, "top"),
                                          number(*rows_box, "right"), number(*rows_box, "bottom")) > 2000;
          return drawn;
        },
        artefacts / "diff-rows.png"))
        << "the rows of the long diff are blank on the screen";
    // in the window too: a commit that fails leaves nothing staged and says
    // what to do, and one the project's own hook would refuse is made
    // without it and says so beside the trust switch
    testkit::write_file(project / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho 'lint failed' >&2\nexit 1\n");
    fs::permissions(project / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    ASSERT_EQ(ShellSession::js(view,
                               "(() => { const t = document.getElementById('git-commit-message'); if (!t) return false;"
                               " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, "
                               "'From the window'); t.dispatchEvent(new Event('input', { bubbles: true })); return true; "
                               "})()"),
              "true");
    // git knows no name and email here: the commit fails, says what to do,
    // and leaves nothing staged
    git(project, {"config", "user.useConfigOnly", "true"});
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("button", "Commit all changes")) == "true"; }));
    const std::string error = "document.querySelector('.git-commit [role=alert]')?.innerText ?? ''";
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, error).find("git config --global user.name") != std::string::npos; }, 30s))
        << ShellSession::js(view, shown);
    {
      auto staged =
          testkit::run_plain(process::Command{"git", {"-C", project.string(), "diff", "--cached", "--name-only"}});
      EXPECT_EQ(staged.out, "");
    }
    git(project, {"config", "user.name", "Tester"});
    git(project, {"config", "user.email", "tester@example.com"});
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("button", "Commit all changes")) == "true"; }));
    const std::string said = "document.querySelector('.git-skipped')?.innerText ?? ''";
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, said).find("pre-commit hook not run: this project is not trusted") !=
                 std::string::npos;
        },
        30s))
        << ShellSession::js(view, shown);
    EXPECT_NE(ShellSession::js(view, said).find("Trust this project"), std::string::npos);
    // nothing the terminal and the editors asked for was refused by the policy
    EXPECT_EQ(ShellSession::refused(view), "[]");
  });
  EXPECT_EQ(code, 0);
}

// 24-bit colours (what `ls --color`, prompts and editors' themes print on a
// true-colour terminal) drawn as printed: the cell's background on the
// screen in its colour, under the window's own policy, with nothing refused.
TEST(CodeViewsWindow, TrueColoursInTheTerminalAreDrawn) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path project = new_project(session, "colours");
  const fs::path artefacts = fresh_artefacts({"terminal-true-colours.png"});
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ShellSession::watch_refusals(view);
    ASSERT_TRUE(ShellSession::add_project(view, project));
    open_terminal(view);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(ShellSession::js(view, type_in_terminal("clear; printf '\\e[48;2;200;30;160m\\e[38;2;20;220;90m%s\\e[0m "
                                                      "plain\\n' '   TRUE COLOURS   '\r")),
              "true");
    // the printed cells, where the page has them
    const std::string cells =
        "(() => { const s = [...document.querySelectorAll('.term-pane.focused .xterm-rows span')]"
        ".find((e) => e.textContent.replace(/\\u00a0/g, ' ').includes('TRUE COLOURS')); "
        "return s ? s.getBoundingClientRect() : null; })()";
    json::Value found;
    ASSERT_TRUE(eventually([&] {
      auto parsed = json::parse(ShellSession::js(view, cells));
      if (!parsed || !parsed->is_object()) return false;
      found = std::move(*parsed);
      return true;
    })) << ShellSession::js(view, "document.querySelector('.term-pane.focused .xterm-rows')?.textContent");
    // on the screen: the cells' background in the colour printed
    int coloured = 0;
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
          const guchar* pixels = gdk_pixbuf_read_pixels(shot);
          const int x0 = std::max(0, static_cast<int>(number(found, "left")));
          const int y0 = std::max(0, static_cast<int>(number(found, "top")));
          const int x1 = std::min(gdk_pixbuf_get_width(shot), static_cast<int>(number(found, "right")));
          const int y1 = std::min(gdk_pixbuf_get_height(shot), static_cast<int>(number(found, "bottom")));
          coloured = 0;
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
              const guchar* p = pixels + y * stride + x * channels;
              coloured += std::abs(p[0] - 200) < 8 && std::abs(p[1] - 30) < 8 && std::abs(p[2] - 160) < 8;
            }
          // most of the cells' box: the background, the letters cut out of it
          const bool drawn = coloured * 2 > (x1 - x0) * (y1 - y0);
          return drawn;
        },
        artefacts / "terminal-true-colours.png"))
        << coloured << " pixels of the printed background in " << json::to_string(found);
    EXPECT_EQ(ShellSession::refused(view), "[]");
  });
  EXPECT_EQ(code, 0);
}

// A long flood of coloured output: the program waits for the screen, so the
// terminal library is never handed more than it takes and loses nothing.
// The keyboard leaves a terminal by the keys its hint names, typed through
// the X server (the terminal is entered by the page's focus each time): F6 to the screen's controls, Ctrl+Tab to the control after
// it, and Ctrl+K opens Jump to… with what is typed next in the palette, not
// the shell; Escape brings the focus back to the terminal. Left for another
// screen while the window becomes 900x600, the terminal reached again by Tab
// alone draws its rows at the new size. The window's pictures of the palette
// over the terminal and of that terminal are kept (terminal-palette.png,
// terminal-tab-900.png).
TEST(CodeViewsWindow, F6CtrlTabAndCtrlKLeaveATerminalTypedThroughTheXServer) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path project = new_project(session, "keys");
  const fs::path artefacts = fresh_artefacts({"terminal-palette.png", "terminal-tab-900.png"});
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    open_terminal(view);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string hint = "document.querySelector('.term-pane.focused .term-keys')?.textContent";
    EXPECT_EQ(
        ShellSession::js(view, hint),
        json_text("F6 or Ctrl+Tab leaves the terminal · Ctrl+K: Jump to… · Ctrl+Shift+K sends the shell its Ctrl+K"));
    testing::XInput input;
    ASSERT_TRUE(input.ok());
    input.focus_main();
    const std::string in_terminal = "document.activeElement?.classList.contains('xterm-helper-textarea') ?? false";
    // into the terminal by the page's focus: what is under test is the way out
    const auto into_terminal = [&] {
      ASSERT_TRUE(eventually([&] {
        ShellSession::js(view, "document.querySelector('.term-pane.focused .xterm-helper-textarea')?.focus()");
        return ShellSession::js(view, in_terminal) == "true";
      })) << ShellSession::js(view, "document.activeElement?.outerHTML");
    };
    const std::string rows = "document.querySelector('.term-pane.focused .xterm-rows')?.innerText ?? ''";

    into_terminal();
    input.type({"F6"});
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.getElementById('main').contains(document.activeElement) && !(" +
                                        in_terminal + ")") == "true";
    })) << ShellSession::js(view, "document.activeElement?.outerHTML");

    into_terminal();
    input.chord("Control_L", "Tab");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, in_terminal) == "false"; }))
        << ShellSession::js(view, "document.activeElement?.outerHTML");

    into_terminal();
    input.chord("Control_L", "k");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.role") == R"("combobox")"; }))
        << ShellSession::js(view, "document.activeElement?.outerHTML");
    input.type({"g", "i", "t"});
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.value") == R"("git")"; }));
    EXPECT_TRUE(testing::save_snapshot(view, artefacts / "terminal-palette.png"));
    input.type({"Escape"});
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, in_terminal) == "true"; }))
        << ShellSession::js(view, "document.activeElement?.outerHTML");
    // what is typed now is the shell's, and none of it went there before
    input.type({"e", "c", "h", "o", "space", "o", "k", "Return"});
    EXPECT_TRUE(eventually([&] {
      const std::string shown = ShellSession::js(view, rows);
      return shown.find("echo ok") != std::string::npos && shown.find("\\nok") != std::string::npos;
    })) << ShellSession::js(view, rows);
    EXPECT_EQ(ShellSession::js(view, rows).find("git"), std::string::npos) << ShellSession::js(view, rows);

    // away on another screen while the window becomes 900x600, and back to
    // the terminal by Tab alone: it draws its rows at the new size, with no
    // click to wake it (it once drew nothing until clicked)
    const std::string grid_width =
        "Math.round(document.querySelector('.term-pane.focused .xterm-screen')?.getBoundingClientRect().width ?? 0)";
    const int wide = std::stoi(ShellSession::js(view, grid_width));
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Tasks")) == "true"; }));
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, "document.querySelector('.task-new') !== null") == "true"; }));
    on_main_value([] {
      gtk_window_resize(GTK_WINDOW(testing::main_window()), 900, 600);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "innerWidth") == "900"; }))
        << ShellSession::js(view, "innerWidth");
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Terminals")) == "true"; }));
    // from the screen's New terminal, one Tab at a time until the terminal has the keys
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view,
                              "(() => { const b = [...document.querySelectorAll('main button')].find((b) => "
                              "b.textContent.trim().startsWith('New terminal')); b?.focus(); return b !== undefined "
                              "&& document.activeElement === b; })()") == "true";
    }));
    bool reached = false;
    for (int tabs = 0; tabs < 12 && !reached; ++tabs) {
      ShellSession::js(view, "window.focusWas = document.activeElement");
      input.type({"Tab"});
      ASSERT_TRUE(eventually([&] {
        return ShellSession::js(view, "document.activeElement !== window.focusWas") == "true";
      })) << "Tab moved nothing from "
          << ShellSession::js(view, "document.activeElement?.outerHTML");
      reached = ShellSession::js(view, in_terminal) == "true";
    }
    ASSERT_TRUE(reached) << ShellSession::js(view, "document.activeElement?.outerHTML");
    // its rows: what the shell printed, a row as wide as the narrower pane, and on the screen
    const std::string printed =
        "(() => { const r = [...document.querySelectorAll('.term-pane.focused .xterm-rows > div')].find((d) => "
        "d.textContent.includes('echo ok')); if (!r) return ''; const b = r.getBoundingClientRect(); return "
        "[b.left, b.top, b.right, b.bottom].map(Math.round).join(' '); })()";
    std::string row;
    EXPECT_TRUE(eventually([&] {
      row = ShellSession::js(view, printed);
      return row != R"("")";
    })) << ShellSession::js(view, rows);
    const int narrow = std::stoi(ShellSession::js(view, grid_width));
    EXPECT_TRUE(narrow > 0 && narrow < wide) << "the grid is " << narrow << " px wide, " << wide << " before";
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "\"%d %d %d %d\"", &left, &top, &right, &bottom), 4) << row;
    EXPECT_TRUE(drawn_in_window(
        [&](GdkPixbuf* shot) {
          const bool drawn = right <= 900 && drawn_pixels(shot, left, top, right, bottom) > 0;
          return drawn;
        },
        artefacts / "terminal-tab-900.png"))
        << "the row with echo ok is not on the screen at " << row;
  });
  EXPECT_EQ(code, 0);
}

TEST(CodeViewsWindow, ALongColouredFloodInTheTerminalLosesNothing) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path project = new_project(session, "flood");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    open_terminal(view);
    if (::testing::Test::HasFatalFailure()) return;
    // its output read in the terminals' worker, off the page's thread
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('.term-pane.focused .term-surface')?.dataset.stream") ==
             R"("worker")";
    })) << ShellSession::js(view, "document.querySelector('.term-pane.focused .term-surface')?.dataset.stream");
    // the terminal library says so when it drops output it was handed
    ShellSession::js(view,
                     "(() => { window.lostOutput = 0; for (const k of ['error', 'warn']) { const f = console[k]; "
                     "console[k] = (...a) => { if (a.some((x) => String(x?.message ?? x).includes('discarded'))) "
                     "window.lostOutput++; f(...a); }; } return true; })()");
    ASSERT_EQ(ShellSession::js(view, type_in_terminal("yes \"$(printf '\\e[3%dmcolour\\e[0m text ' 1 2 3 4 5 6 7)\" | "
                                                      "head -c 120000000; echo FLOOD-$((40+2))\r")),
              "true");
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(
                     view,
                     "document.querySelector('.term-pane.focused .xterm-rows')?.textContent.includes('FLOOD-42')") ==
                 "true";
        },
        90s));
    EXPECT_EQ(ShellSession::js(view, "window.lostOutput"), "0");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
