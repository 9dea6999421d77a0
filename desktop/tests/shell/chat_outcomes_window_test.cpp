// What came out, as the real window shows it (WebKitGTK under Xvfb, the
// real daemon, a local stand-in of the Messages API): an approved write
// into a folder that does not exist is a failure on its card in words; a
// jump to a session with Ctrl+K leaves the focus in its composer; at
// 900×600 the session bar keeps to one row; a provider added without a model
// names the one its turns go out with; a restore, in the conversation and on
// the Changelog screen, names the call it undoes in words. Screenshots are
// kept in the build tree (desktop/window-e2e/) to look at.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::click;
using testing::eventually;
using testing::fill;
using testing::json_text;
using testing::on_main_value;
using testing::save_snapshot;
using testing::ShellSession;

// Sets a select's value as a person's choice does (React follows the change event).
std::string choose(const std::string& selector, const std::string& value) {
  // The value goes in through the setter on HTMLSelectElement.prototype because React puts its own
  // value property on the element; a plain assignment would update React's record too, and the
  // change event would then look like no change. The script answers false while the select is
  // missing or disabled, so callers can poll it until it takes.
  return "(() => { const e = document.querySelector(" + json_text(selector) +
         "); if (!e || e.disabled) return false; Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "
         "'value').set.call(e, " +
         json_text(value) + "); e.dispatchEvent(new Event('change', { bubbles: true })); return true; })()";
}

// Types text into the open session's composer and sends it with Enter.
bool send(WebKitWebView* view, const std::string& text) {
  // A piece of script, not a held element: each use below looks the composer up again, so a
  // re-render between two calls does no harm.
  const std::string composer = "document.querySelector('#chat-input')";
  if (!eventually([&] { return ShellSession::js(view, composer + " !== null") == "true"; })) return false;
  // Same way past React's own value property as in choose(), here with the textarea's setter and
  // an input event. json_text quotes the text as a script literal, so quotes or line breaks in it
  // cannot end the string early.
  ShellSession::js(view, "(() => { const t = " + composer +
                             "; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, " +
                             json_text(text) + "); t.dispatchEvent(new Event('input', { bubbles: true })); })()");
  // Enter must wait until React has taken the text in and enabled the button. With no button, the
  // optional chaining gives undefined, which is not "false", so an absent button also counts as
  // not ready.
  if (!eventually([&] {
        return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]')?.disabled") ==
               "false";
      }))
    return false;
  // True from here means the key was dispatched; what the turn brings is for the caller to wait
  // for.
  ShellSession::js(view, composer + ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))");
  return true;
}

// Takes the presence of the send button as the sign that no turn is running, and waits up to 60
// seconds for it. Unlike send(), it does not ask whether the button is enabled.
bool idle(WebKitWebView* view) {
  return eventually(
      [&] {
        return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]') !== null") ==
               "true";
      },
      60s);
}

// A session opened in `project` with a first question answered, its
// autonomy then set to ask before each change.
void open_supervised_session(WebKitWebView* view, const fs::path& project) {
  // FAIL and the ASSERT macros return from this function alone, which is why both tests look at
  // HasFatalFailure() right after calling it.
  if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
  const std::string shown = "document.querySelector('main')?.innerText";
  // The text of the main area is fetched when an assertion fails, since gtest evaluates the
  // streamed part in that case alone.
  ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, shown);
  ASSERT_TRUE(ShellSession::send_in_new_session(view, "Hello there")) << ShellSession::js(view, shown);
  ASSERT_TRUE(idle(view)) << ShellSession::js(view, shown);
  ASSERT_TRUE(eventually(
      [&] { return ShellSession::js(view, choose(".chat-autonomy-picker select", "Supervised")) == "true"; }));
}

// The Messages API's stand-in: a message holding `asks` is answered with one
// write_file call of `input`, then, its result back, with `done`; any other
// message with "Answered.".
void answer_with_one_write(testkit::HttpServer& api, std::string asks, std::string id, std::string input,
                           std::string done) {
  // Captured by value: the handler stays in the server's route after this function has returned
  // and its parameters are gone.
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                   [=](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     // The Messages API keeps no state, so a request carries the conversation so
                     // far and the asking text is found again in the follow-up. "Write the notes"
                     // therefore matches twice: first without a tool result, which gives the
                     // write_file call, then with one, which gives `done`.
                     const bool write = r.body.find(asks) != std::string::npos;
                     const auto body = json::parse(r.body);
                     if (write && body && testkit::last_tool_result(*body).empty())
                       return testkit::answer_anthropic_tool_use(r, out, id, "write_file", input);
                     testkit::answer_anthropic_text(r, out, write ? done : "Answered.");
                   });
}

// The steps share one window and build on each other: the failed write happens in the first
// session, the jump comes back to that session, and its bar is then measured before Settings
// replaces it.
TEST(ChatOutcomesWindow, AFailedWriteReadsAsFailedTheJumpLandsInTheComposerAndTheBarKeepsOneRow) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  answer_with_one_write(api, "into the new folder", "toolu_nd1", R"({"file_path":"newdir/plan.md","content":"x"})",
                        "The folder was not there.");
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "outcomes";
  // The project folder is made but newdir inside it is not, which is what makes the approved write
  // to newdir/plan.md fail.
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  // Pictures of an earlier run go first, so that one found afterwards was taken by this run. The
  // names must match those given to save_snapshot below.
  for (const char* shot : {"window-failed-write.png", "window-session-bar-900.png", "window-new-provider-model.png"})
    fs::remove(artefacts / shot);

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    open_supervised_session(view, project);
    // A fatal failure in the helper ends the helper, not this lambda; without this check the steps
    // below would run on a session that was never set up.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string shown = "document.querySelector('main')?.innerText";

    // approved, the write fails: the card says so in words, the error under Details
    ASSERT_TRUE(eventually([&] {
      // While the select is disabled the script yields false instead of its value, so the match
      // needs both the new choice and an enabled picker. js() gives its result as JSON, hence the
      // quotes inside the expected text.
      return ShellSession::js(view,
                              "(() => { const s = document.querySelector('.chat-autonomy-picker select'); "
                              "return !s.disabled && s.value; })()") == R"("Supervised")";
    }));
    ASSERT_TRUE(send(view, "Write the plan into the new folder"));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("section.chat-approval-card.pending button", "Approve")) == "true"; },
        60s))
        << ShellSession::js(view, shown);
    // The newest card, looked up afresh at each use. It is no longer sought by .pending, since the
    // approval has been given.
    const std::string card = "[...document.querySelectorAll('section.chat-approval-card')].pop()";
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, card + "?.querySelector('.chat-card-kind')?.textContent") ==
                 R"("Approved, then failed")";
        },
        60s))
        << ShellSession::js(view, shown);
    EXPECT_EQ(ShellSession::js(view, card + ".querySelector('.chat-approval-result > p')?.textContent"),
              R"("Failed: the folder newdir does not exist, so nothing was written")");
    // A write that changed nothing must leave no checkpoint to restore. The count comes back as
    // JSON, so zero is the text 0.
    EXPECT_EQ(ShellSession::js(view,
                               "[...document.querySelectorAll('.chat-notice-entry')].filter((e) => "
                               "e.textContent.includes('Checkpoint')).length"),
              "0");
    ASSERT_TRUE(idle(view));
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-failed-write.png"));

    // Ctrl+K from a new session to the first: the focus is in its composer afterwards
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("aside button[aria-label='New session']")) == "true"; }));
    // The jump has to start from another session; otherwise the title check after it would hold
    // without any jump.
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(
                 view, "document.querySelector('.chat-session-title')?.textContent.startsWith('New session')") == "true";
    }));
    // the first session as the sidebar names it
    std::string first;
    ASSERT_TRUE(eventually([&] {
      first = ShellSession::js(view,
                               "[...document.querySelectorAll('aside .session-row .row-text')].map((e) => "
                               "e.textContent).find((t) => !t.startsWith('New session')) ?? ''");
      // An empty string arrives as two quote characters, so a length above 2 means a title was
      // found.
      return first.size() > 2;
    }));
    // `first` stays in its JSON form for comparing with js() results later, while first_title is
    // the bare text to type into the palette.
    const std::string first_title = json::parse(first)->as_string();
    // Moves the focus off the composer, so that finding it there afterwards is owed to the jump.
    ShellSession::js(view, "document.getElementById('main').focus()");
    ShellSession::js(view,
                     "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }))");
    const std::string jump = "[role=combobox][aria-label='Jump to a project, session or screen']";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill(jump, first_title)) == "true"; }));
    // Enter is held back until the first option names the session, so the key does not meet a list
    // from before the filter applied.
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('#palette-list [role=option]')?.textContent.includes(" +
                                        json_text(first_title) + ") ?? false") == "true";
    }));
    ShellSession::js(view, "document.querySelector(" + json_text(jump) +
                               ").dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))");
    // Both are checked in one poll because the composer has the same id in each session: the focus
    // alone would not tell which session is open.
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.activeElement?.id") == R"("chat-input")" &&
             ShellSession::js(view, "document.querySelector('.chat-session-title')?.textContent") == first;
    })) << ShellSession::js(view, "document.activeElement?.outerHTML.slice(0, 200)");

    // at 900×600 the session bar is one row: its content no higher than its
    // tallest control, and every control inside it
    on_main_value([&] {
      // GTK calls belong on its main thread, so the resize is handed over there; the returned true
      // is not used.
      gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 900, 600);
      return true;
    });
    // The resize takes effect later than the call, so the page's own width is awaited before
    // anything is measured.
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.innerWidth <= 900") == "true"; }));
    // with the longest approval choice
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, choose(".chat-autonomy-picker select", "SemiAuto")) == "true"; }));
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view,
                              "(() => { const s = document.querySelector('.chat-autonomy-picker select'); "
                              "return !s.disabled && s.value; })()") == R"("SemiAuto")";
    }));
    // clientHeight includes the padding, so that is taken off to leave the content's height.
    // Controls of zero height are left out as not shown. The answer is three numbers in one
    // string: content height, tallest control, and controls reaching outside the bar.
    const std::string rows =
        "(() => { const b = document.querySelector('.chat-session-bar'); const box = b.getBoundingClientRect();"
        " const s = getComputedStyle(b); const inner = b.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);"
        " const cs = [...b.querySelectorAll('select, button')].map((c) => c.getBoundingClientRect()).filter((r) => r.height > 0);"
        " const tallest = Math.max(...cs.map((r) => r.height));"
        " const outside = cs.filter((r) => r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom).length;"
        " return `${Math.round(inner)} ${Math.round(tallest)} ${outside}`; })()";
    std::string measured;
    EXPECT_TRUE(eventually([&] {
      measured = ShellSession::js(view, rows);
      const auto parsed = json::parse(measured);
      // A result that is not a string, such as null, is another reason to poll again, not a
      // failure.
      if (!parsed || !parsed->is_string()) return false;
      int inner = 0, tallest = 0, outside = 0;
      // Four pixels of slack are allowed: "32 30 0" passes as 32 is within 34, while a second row,
      // say "68 30 0", does not. With no visible control the maximum is -Infinity, which sscanf
      // cannot read as a number, so the poll goes on.
      return std::sscanf(parsed->as_string().c_str(), "%d %d %d", &inner, &tallest, &outside) == 3 && tallest > 0 &&
             inner <= tallest + 4 && outside == 0;
    })) << "the bar's content height, its tallest control and the controls outside it: "
        << measured;
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-session-bar-900.png"));

    // a provider added without a model names the one its turns go out with
    ASSERT_TRUE(ShellSession::js(view, click("button", "Settings")) == "true");
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, choose("form[aria-label='Add a provider'] select", "anthropic")) == "true";
    }));
    ASSERT_TRUE(ShellSession::js(view, fill("form[aria-label='Add a provider'] input", "Plain")) == "true");
    ASSERT_TRUE(ShellSession::js(view, click("form[aria-label='Add a provider'] button", "Add")) == "true");
    EXPECT_TRUE(eventually([&] {
      // The form got a name and no model, yet the provider's own select must have this one chosen.
      // The provider is found by plain, the lower-case form of the name typed in.
      return ShellSession::js(view, "document.querySelector('[data-provider=plain] select option:checked')?.value") ==
             R"("claude-sonnet-4-20250514")";
    })) << ShellSession::js(view, "document.querySelector('[data-provider=plain]')?.innerText");
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-new-provider-model.png"));
  });
  EXPECT_EQ(code, 0);
}

TEST(ChatOutcomesWindow, ARestoreAndItsCheckpointNameTheCallInWords) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  answer_with_one_write(api, "Write the notes", "toolu_n1", R"({"file_path":"notes.md","content":"new"})",
                        "Wrote notes.md.");
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "restores";
  fs::create_directories(project);
  // The old content differs from what the model writes, down to the line break, so the write and
  // the restore can each be told from the file.
  testkit::write_file(project / "notes.md", "old\n");
  const fs::path artefacts = ShellSession::artefacts();
  for (const char* shot : {"window-restored.png", "window-changelog-checkpoint.png"}) fs::remove(artefacts / shot);

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    open_supervised_session(view, project);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string shown = "document.querySelector('main')?.innerText";
    ASSERT_TRUE(send(view, "Write the notes"));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("section.chat-approval-card.pending button", "Approve")) == "true"; },
        60s))
        << ShellSession::js(view, shown);
    ASSERT_TRUE(idle(view));
    // Without this, the later check for the old content would also pass if the write had never
    // happened.
    ASSERT_EQ(testkit::read_file(project / "notes.md"), "new");

    // the checkpoint's Restore, asked first, puts the file back and says so in words
    const std::string notice = "[...document.querySelectorAll('.chat-notice-entry')]";
    ASSERT_TRUE(eventually([&] {
      // Finding the notice and clicking its button happen in one script, so no re-render can come
      // between them. It answers false until the button is there, and polling stops at the first
      // click.
      return ShellSession::js(view, "(() => { const n = " + notice +
                                        ".find((e) => e.textContent.includes('Checkpoint: Before write notes.md')); "
                                        "const b = n?.querySelector('button'); if (!b) return false; b.click(); "
                                        "return true; })()") == "true";
    })) << ShellSession::js(view, shown);
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("[role=alertdialog] button", "Restore")) == "true"; }));
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, notice +
                                        ".some((e) => e.textContent.trim() === "
                                        "'Restored notes.md from before the “Write file” call')") == "true";
    })) << ShellSession::js(view, shown);
    // Read after the notice has appeared, so the file is compared once the window has reported the
    // restore as done.
    EXPECT_EQ(testkit::read_file(project / "notes.md"), "old\n");
    // The tool's internal name must not show anywhere in the main area, the approval card
    // included.
    EXPECT_EQ(ShellSession::js(view, "document.querySelector('main').innerText.includes('write_file')"), "false");
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-restored.png"));

    // the Changelog screen names the checkpoint and asks its question in words
    ASSERT_TRUE(eventually([&] {
      // Setting open, unlike clicking the summary, cannot close a group that was open already, so
      // repeating it is harmless.
      return ShellSession::js(view,
                              "(() => { const d = [...document.querySelectorAll('aside details.side-group')]"
                              ".find((g) => g.querySelector('summary')?.textContent.includes('Work')); "
                              "if (!d) return false; d.open = true; return true; })()") == "true";
    }));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("aside nav button", "Changelog & checkpoints")) == "true"; }));
    const std::string row = "document.querySelector('.changelog-checkpoints li.checkpoint strong')?.textContent";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, row) == R"("Before write notes.md")"; }))
        << ShellSession::js(view, shown);
    // This Restore brings up the question and is not confirmed: the test ends with the dialog
    // open, its wording being what is checked.
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click(".changelog-checkpoints li.checkpoint button", "Restore")) == "true";
    }));
    EXPECT_TRUE(eventually([&] {
      // The question is read from the dialog's aria-label, or from its strong text when there is
      // no such attribute.
      return ShellSession::js(view,
                              "document.querySelector('[role=alertdialog]')?.getAttribute('aria-label') ?? "
                              "document.querySelector('[role=alertdialog] strong')?.textContent") ==
             R"("Restore notes.md as it was before the “Write file” call?")";
    })) << ShellSession::js(view, "document.querySelector('[role=alertdialog]')?.outerHTML");
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-changelog-checkpoint.png"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
