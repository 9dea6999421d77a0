// The Speech and Tools screens in headless Chromium, served by
// desktop_bridge_host: a model downloaded from a local server with its
// progress bar, a WAV file resampled in the page and sent for
// transcription, the tool list finding a stub git on PATH, and the project
// database console's rows and its refusal of a write.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <SQLiteCpp/Database.h>

#include "chromium_page.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace testing;

// Downloads a model with the progress bar, sends a WAV file for
// transcription, lists the tools, and runs the database console: a query's
// rows in its table, a write refused.
constexpr const char* kScenario = R"PY(
async def scenario(page, wav, project):
    await page.wait_for("String([...document.querySelectorAll('nav button')].some(b => b.textContent === 'speech'))", "true")
    await page.value(nav("speech"))
    loaded = "(document.getElementById('stt-status') || {dataset: {}}).dataset.loaded || ''"
    print("BEFORE", await page.wait_for(loaded, "false"), flush=True)
    await page.value(click("#stt-download"))
    progress = await page.wait_for(text("#stt-progress-text"), "tiny: done")
    if not progress.startswith("tiny: done"):
        print("DOWNLOAD", await page.value(text("#stt-model-error")), flush=True)
    print("PROGRESS", progress, flush=True)
    print("BAR", await page.value("(() => { const b = document.getElementById('stt-progress'); return b.value + '/' + b.max; })()"), flush=True)
    await page.wait_for(loaded, "true")
    print("STATUS", await page.value("(() => { const d = document.getElementById('stt-status').dataset; return d.loaded + ' ' + d.size; })()"), flush=True)
    await page.call("DOM.enable")
    doc = await page.call("DOM.getDocument")
    node = await page.call("DOM.querySelector", {"nodeId": doc["result"]["root"]["nodeId"], "selector": "#stt-file"})
    await page.call("DOM.setFileInputFiles", {"files": [wav], "nodeId": node["result"]["nodeId"]})
    await page.value(click("#stt-transcribe"))
    heard = "(document.getElementById('stt-transcript') || {dataset: {}}).dataset.state || " + text("#stt-error")
    print("TRANSCRIBED", await page.wait_for(heard, "done"), flush=True)
    await page.value(nav("tools"))
    await page.wait_for("String(!!document.getElementById('tools-check'))", "true")
    await page.value(click("#tools-check"))
    await page.wait_for("document.querySelectorAll('#tools-list li').length", "33")
    print("GIT", await page.value("document.querySelector('[data-tool=git]').dataset.installed"), flush=True)
    print("INSTALLED", await page.value("[...document.querySelectorAll('[data-installed=true]')].map(li => li.dataset.tool).join(',')"), flush=True)
    await page.value(click("#tools-tab-sql"))
    await page.wait_for("String(!!document.getElementById('sql-run'))", "true")
    await page.value(fill("#sql-project", project))
    await page.value(fill("#sql-query", "SELECT a, b, c FROM t ORDER BY a"))
    await page.value(click("#sql-run"))
    print("ANSWER", await page.wait_for(text("#sql-answer"), "3 rows"), flush=True)
    cells = "[...document.querySelectorAll('#sql-table tr:not(.sql-spacer)')].map(r => [...r.cells].map(c => c.textContent).join('|')).join(';')"
    print("ROWS", await page.value(cells), flush=True)
    await page.value(fill("#sql-query", "DELETE FROM t"))
    await page.value(click("#sql-run"))
    print("REFUSED", await page.wait_for(text("#sql-error"), "Row error"), flush=True)
    print("TABLE", await page.value("String(document.querySelectorAll('#sql-table').length)"), flush=True)
drive(scenario)
)PY";

// The fixture script's tiny random-weight model, which whisper.cpp loads.
std::string fixture_model(const testkit::TempDir& dir) {
  process::Command py{"python3", {CORVANTA_DESKTOP_FIXTURES "/make_tiny_whisper_model.py", (dir / "m.bin").string()}};
  py.time_limit = std::chrono::seconds(120);
  EXPECT_TRUE(process::run(py).status.success());
  return testkit::read_file(dir / "m.bin");
}

// One second of a 440 Hz tone, 44.1 kHz 16-bit mono.
std::string tone_wav() {
  const std::uint32_t rate = 44100, n = rate;
  std::string pcm;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm.append(reinterpret_cast<const char*>(&s), 2);
  }
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(pcm.size()) + pcm;
}

TEST(Chromium, SpeechDownloadsAndTranscribesAndToolsFindAStubGitAndQueryTheDatabase) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  testkit::HttpServer models;
  const std::string model = fixture_model(home);
  const std::string size = std::to_string(model.size());
  models.route("GET", "/ggml-tiny.bin", testkit::HttpResponse{200, {}, model});
  // PATH holds `which` and a stub git alone
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testkit::write_file(bin / "git", "#!/bin/sh\necho stub\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::string which = process::run(process::Command{"which", {"which"}}).out;
  while (!which.empty() && std::isspace(static_cast<unsigned char>(which.back()))) which.pop_back();
  fs::create_symlink(which, bin / "which");
  // stands in for a running daemon, so that the page's start spawns none
  testkit::HttpServer daemon;
  daemon.route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
  testkit::write_file(home / "tone.wav", tone_wav());
  // the project's database: a NULL, a real and a blob among its cells
  const fs::path project = home / "proj";
  fs::create_directories(project / ".corvanta");
  {
    SQLite::Database db((project / ".corvanta" / "corvanta.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE t(a INTEGER, b TEXT, c); INSERT INTO t VALUES (1, 'x', 2.5), (2, NULL, x'0102'), (3, '<b>y</b>', 'z')");
  }

  // one transcription thread: beside the suite's other tests, whisper's
  // threads would spend the time waiting on each other, spinning
  auto host = start_bridge_host(home, {{"PATH", bin.string()},
                                       {"CORVANTA_STT_MODEL_URL", models.url()},
                                       {"CORVANTA_STT_THREADS", "1"},
                                       {"CORVANTA_DAEMON_PORT", std::to_string(daemon.port() - 1)}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();

  auto driver = start_driver(home, kScenario, *url, {(home / "tone.wav").string(), project.string()});
  EXPECT_EQ(driver->wait_for_line("BEFORE", 60s).value_or(driver->output()), "BEFORE false");
  auto progress = driver->wait_for_line("PROGRESS", 60s);
  ASSERT_TRUE(progress) << driver->output();
  EXPECT_EQ(progress->rfind("PROGRESS tiny: done: ", 0), 0u) << *progress;
  EXPECT_NE(progress->find("(" + size + " bytes)"), std::string::npos) << *progress;
  EXPECT_EQ(driver->wait_for_line("BAR", 10s).value_or(""), "BAR " + size + "/" + size);
  EXPECT_EQ(driver->wait_for_line("STATUS", 30s).value_or(driver->output()), "STATUS true tiny");
  EXPECT_EQ(testkit::read_file(home / ".corvanta" / "models" / "whisper" / "ggml-tiny.bin"), model);
  // the page decoded and resampled the file: its samples reached the
  // speech command, whose (meaningless) text is the transcript
  EXPECT_EQ(driver->wait_for_line("TRANSCRIBED", 60s).value_or(driver->output()), "TRANSCRIBED done");
  EXPECT_EQ(driver->wait_for_line("GIT", 60s).value_or(driver->output()), "GIT true");
  EXPECT_EQ(driver->wait_for_line("INSTALLED", 10s).value_or(""), "INSTALLED git,which");
  // the rows as cells of the table, outside text as text; the write refused
  // by the read-only connection, the table gone with the answer it showed
  EXPECT_EQ(driver->wait_for_line("ANSWER", 60s).value_or(driver->output()), "ANSWER 3 rows, 3 columns");
  EXPECT_EQ(driver->wait_for_line("ROWS", 10s).value_or(""), "ROWS a|b|c;1|x|2.5;2|NULL|<blob 2 bytes>;3|<b>y</b>|z");
  EXPECT_EQ(driver->wait_for_line("REFUSED", 60s).value_or(driver->output()),
            "REFUSED Row error: attempt to write a readonly database");
  EXPECT_EQ(driver->wait_for_line("TABLE", 10s).value_or(""), "TABLE 0");
  driver->wait_exit(30s);
}

}  // namespace
}  // namespace corvanta::desktop::shell
