// The sidebar's sessions and the session bar against the real daemon, with a
// second client of the test's own on the daemon's WebSocket as "anywhere
// else": sessions it makes, renames (by a chat turn, on a stand-in of the
// Messages API), forks and deletes show in the open window without a reload;
// projects it makes, renames and removes reach the sidebar, the Projects
// screen and the palette at once; the sidebar keeps room for the sessions and lets nothing overlap, at
// 1200×800 and at 900×600; the session bar's pickers show the chosen option
// whole; the project's path shows in a tooltip inside the window.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { daemonClient, until } from "./account_helpers.mjs";
import { assertAccessible, screenshot, signedIn, startWindow } from "./harness.mjs";
import { standInWindow, startMessagesApi } from "./messages_api.mjs";

// what "at once" means for a change the daemon announced
const SECOND = 1000;
const SIZES = [
  { width: 1200, height: 800 },
  { width: 900, height: 600 },
];
const MADE_BEFORE = 12;

let api, win, page, client, projectId, projectDir;

before(async () => {
  api = await startMessagesApi(() => ({ blocks: [{ type: "text", text: "Noted." }] }));
  win = await startWindow(standInWindow(api));
  // a long path: its tooltip is wider than the sidebar
  projectDir = join(win.home, "work", "a-project-whose-folder-has-a-rather-long-name", "service");
  mkdirSync(projectDir, { recursive: true });
  page = await win.browser.newPage({ viewport: SIZES[0] });
  await page.goto(`${win.url}/`);
  await signedIn(page);
  client = await daemonClient(win);
  const made = await client.ask("CreateProject", { name: "service", path: projectDir, color: "#3ecf8e" });
  assert.equal(made.kind, "ProjectCreated", JSON.stringify(made));
  projectId = made.data.id;
  let newest;
  for (let i = 0; i < MADE_BEFORE; i++) newest = await createSession();
  assert.equal((await client.ask("Subscribe", { channels: [{ channel: "System" }] })).kind, "Ok");
  // the project made elsewhere is listed at the next reading of the projects
  await page.reload();
  await sidebar().getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "service" }).click();
  await row(newest).waitFor();
});

after(async () => {
  client?.close();
  await win?.close();
  await api?.close();
});

const sidebar = () => page.getByRole("complementary");
const rows = () => sidebar().locator(".session-item");
const row = (id) => sidebar().locator(`.session-item[data-session="${id}"]`);

async function createSession() {
  const r = await client.ask("CreateSession", {
    project_id: projectId,
    config: { model: null, temperature: null, max_tokens: null, system_prompt: null, reasoning_effort: null, ephemeral: null },
  });
  assert.equal(r.kind, "SessionCreated", JSON.stringify(r));
  return r.data.session_id;
}

test("sessions made, renamed, forked and deleted by another client follow in the list without a reload", async () => {
  // a reload would lose this
  await page.evaluate(() => (window.__sameDocument = true));

  const id = await createSession();
  await row(id).waitFor({ timeout: SECOND });

  // the other client's turn names the session after its question
  assert.equal((await client.ask("SendChatMessage", { session_id: id, content: "Plan the release notes", role: "user" })).kind, "Ok");
  await until(() => client.events.some((e) => e.kind === "SessionTitleGenerated" && e.data.session_id === id));
  await row(id).filter({ hasText: "Plan the release notes" }).waitFor({ timeout: SECOND });

  const fork = await client.ask("ForkSession", { session_id: id, from_message_id: "" });
  assert.equal(fork.kind, "SessionForked", JSON.stringify(fork));
  await row(fork.data.new_session_id).waitFor({ timeout: SECOND });

  // the fork is open in the chat when it goes: the chat lets it go too
  await row(fork.data.new_session_id).locator(".session-row").click();
  await page.locator(".chat-session-title").waitFor();
  for (const gone of [id, fork.data.new_session_id]) {
    assert.equal((await client.ask("DeleteSession", { session_id: gone })).kind, "SessionDeleted");
    await row(gone).waitFor({ state: "detached", timeout: SECOND });
  }
  await page.locator(".chat-session-title").waitFor({ state: "detached", timeout: SECOND });
  assert.equal(await sidebar().locator('.session-row[aria-current="true"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
});

// A project another client registers, renames and removes: the sidebar,
// the Projects screen and the palette (Ctrl+K) know each change at once,
// without a reload.
test("projects made, renamed and removed by another client reach the sidebar, Projects and Ctrl+K at once", async () => {
  await page.evaluate(() => (window.__sameDocument = true));
  const projects = () => sidebar().getByRole("list", { name: "Projects", exact: true });
  const dir = join(win.home, "work", "made-elsewhere");
  mkdirSync(dir, { recursive: true });
  const made = await client.ask("CreateProject", { name: "made-elsewhere", path: dir });
  assert.equal(made.kind, "ProjectCreated", JSON.stringify(made));
  await projects().getByRole("button", { name: "made-elsewhere" }).waitFor({ timeout: SECOND });

  // the palette finds it by its name
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog");
  await palette.getByRole("combobox").fill("made-else");
  await palette.getByRole("option", { name: /made-elsewhere/ }).waitFor({ timeout: SECOND });
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });

  // the Projects screen lists it, renamed by the other client
  await sidebar().getByRole("button", { name: "Add project" }).click();
  const screen = page.getByRole("main");
  await screen.getByText("made-elsewhere", { exact: true }).first().waitFor({ timeout: SECOND });
  assert.equal((await client.ask("UpdateProject", { id: made.data.id, name: "Renamed elsewhere" })).kind, "Ok");
  await screen.getByText("Renamed elsewhere", { exact: true }).first().waitFor({ timeout: SECOND });
  await projects().getByRole("button", { name: "Renamed elsewhere" }).waitFor({ timeout: SECOND });
  await screenshot(page, "projects-made-elsewhere.png");

  assert.equal((await client.ask("DeleteProject", { id: made.data.id })).kind, "Ok");
  await projects().getByRole("button", { name: "Renamed elsewhere" }).waitFor({ state: "detached", timeout: SECOND });
  await screen.getByText("Renamed elsewhere", { exact: true }).waitFor({ state: "detached", timeout: SECOND });
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await projects().getByRole("button", { name: "service" }).click();
  // the pointer leaves the row it clicked: a hover there later is a new one
  await page.mouse.move(600, 400);
});

// The boxes of the sidebar's regions (projects, the sessions' head, search,
// folders and list, the screens) and of each session row a person can see
// whole: inside the list's scrolled area, and the row itself at its centre
// (nothing painted over it).
function sidebarBoxes() {
  return page.evaluate(() => {
    const box = (name, el) => {
      const r = el.getBoundingClientRect();
      return { name, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const side = document.querySelector(".sidebar");
    const sessions = side.querySelector(".sessions-section");
    const regions = [
      box("projects", side.querySelector(".projects-section")),
      ...[...sessions.children]
        .filter((el) => el.getBoundingClientRect().height > 0)
        .map((el, i) => box(`sessions part ${i} (${el.className || el.tagName})`, el)),
      box("screens", side.querySelector(".side-nav")),
    ];
    const whole = (rows, area) => {
      const clip = area.getBoundingClientRect();
      return [...rows]
        .map((el) => ({ el, b: box(`row ${el.querySelector(".row-text").textContent}`, el) }))
        .filter(({ el, b }) => {
          if (b.top < clip.top - 0.5 || b.bottom > clip.bottom + 0.5) return false;
          const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
          return hit !== null && el.contains(hit);
        })
        .map(({ b }) => b);
    };
    return {
      sidebar: box("sidebar", side),
      regions,
      shown: whole(side.querySelectorAll(".session-row"), side.querySelector(".session-scroller")),
      projects: whole(side.querySelectorAll(".project-row"), side.querySelector(".projects-section")),
    };
  });
}

const meets = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

test("the sidebar shows at least 8 sessions at 1200×800 and lets nothing overlap at either size", async () => {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForFunction(() => document.querySelector(".sidebar").getBoundingClientRect().height < window.innerHeight);
    const { sidebar: side, regions, shown, projects } = await sidebarBoxes();
    const at = `${size.width}×${size.height}`;
    assert.equal(projects.length, 1, `${at}: the project's row is not whole in sight`);
    if (size.width === 1200) assert.ok(shown.length >= 8, `${at}: ${shown.length} session rows in sight`);
    else assert.ok(shown.length >= 3, `${at}: ${shown.length} session rows in sight`);
    const all = [...regions, ...shown];
    for (const r of regions)
      assert.ok(r.top >= side.top - 0.5 && r.bottom <= side.bottom + 0.5, `${at}: ${r.name} is cut off: ${JSON.stringify([r, side])}`);
    const overlaps = [];
    for (let i = 0; i < all.length; i++)
      for (let j = i + 1; j < all.length; j++) {
        // a row lies in the list, its own region
        const inList = (a, b) => a.name.startsWith("row ") && b.name.includes("session-scroller");
        if (inList(all[i], all[j]) || inList(all[j], all[i])) continue;
        if (meets(all[i], all[j])) overlaps.push(`${all[i].name} / ${all[j].name}`);
      }
    assert.deepEqual(overlaps, [], at);
    await screenshot(page, `sessions-sidebar-${size.width}x${size.height}.png`);
  }
  await assertAccessible(page);
});

test("the project's path shows whole in a tooltip inside the window", async () => {
  const project = sidebar().getByRole("list", { name: "Projects", exact: true }).getByRole("button", { name: "service" });
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await project.hover();
    const tip = page.getByRole("tooltip");
    await tip.waitFor();
    assert.equal((await tip.innerText()).trim(), projectDir);
    const b = await tip.boundingBox();
    assert.ok(
      b.x >= 0 && b.x + b.width <= size.width && b.y >= 0 && b.y + b.height <= size.height,
      `${size.width}×${size.height}: ${JSON.stringify(b)}`,
    );
    await screenshot(page, `sessions-tooltip-${size.width}x${size.height}.png`);
    await page.mouse.move(size.width - 10, size.height / 2);
    await tip.waitFor({ state: "hidden" });
  }
  // reached by the keyboard it shows too, and Escape hides it
  await sidebar().getByRole("button", { name: "Add project" }).focus();
  await page.keyboard.press("Tab");
  assert.equal(await project.evaluate((b) => b === document.activeElement), true);
  await page.getByRole("tooltip").waitFor();
  assert.equal(await project.getAttribute("aria-describedby"), await page.getByRole("tooltip").getAttribute("id"));
  await assertAccessible(page);
  await page.keyboard.press("Escape");
  await page.getByRole("tooltip").waitFor({ state: "detached" });
  await project.blur();
});

test("the session bar's pickers show their chosen option whole", async () => {
  // the longest approval choice
  assert.equal((await client.ask("SetAutonomyMode", { project_id: projectId, mode: "SemiAuto" })).kind, "AutonomyModeResult");
  await rows().first().locator(".session-row").click();
  // in the wider window, where the approvals are in the bar (the narrower
  // folds them behind its ⋯)
  await page.setViewportSize(SIZES[0]);
  const approvals = page.getByRole("combobox", { name: "Approvals of tool calls" });
  await approvals.and(page.locator(":enabled")).waitFor();
  assert.equal(await approvals.evaluate((s) => s.options[s.selectedIndex].text), "Ask before commands and edits");
  await page.getByRole("combobox", { name: "Model of the next turn" }).and(page.locator(":enabled")).waitFor();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    // as the window draws it at that size (its next frame)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // each picker against a copy of itself holding only its chosen option, at
    // its natural width: narrower, and the text is cut
    // (a picker folded behind the bar's ⋯ is not drawn until it is opened)
    const cut = await page.locator(".chat-session-bar select").evaluateAll((selects) =>
      selects
        .filter((s) => s.getClientRects().length > 0)
        .flatMap((s) => {
          const chosen = s.options[s.selectedIndex]?.text ?? "";
          const probe = document.createElement("select");
          probe.append(new Option(chosen));
          probe.style.cssText = "position: fixed; left: 0; top: 0; visibility: hidden; width: auto; max-width: none; min-width: 0";
          s.parentElement.append(probe);
          const need = probe.getBoundingClientRect().width;
          probe.remove();
          const has = s.getBoundingClientRect();
          const inside = has.left >= 0 && has.right <= window.innerWidth;
          return has.width + 0.5 < need || !inside ? [`${chosen}: ${has.width} of ${need}px, at ${has.left}-${has.right}`] : [];
        }),
    );
    assert.deepEqual(cut, [], `${size.width}×${size.height}`);
    await screenshot(page, `sessions-bar-${size.width}x${size.height}.png`);
  }
  await assertAccessible(page);
});
