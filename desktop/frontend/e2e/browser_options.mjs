// How the browser tests' Chromium is found and started, whether a test file
// starts its own (run by hand) or the run's shared one serves it
// (shared_browser.mjs).
import { accessSync, constants, existsSync, readFileSync } from "node:fs";
import { delimiter, join } from "node:path";

// Chromium from a setting or PATH: users' browsers live in other places than Debian's.
function findChromium() {
  if (process.env.CORVANTA_CHROMIUM) return process.env.CORVANTA_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {}
    }
  }
  return null;
}

export function browserOptions() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error("chromium is not installed (scripts/setup installs it)");
  return {
    executablePath,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  };
}

// The parent of a process, or 0 once there is none to read.
export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) || 0;
  } catch {
    return 0;
  }
}

// The address of the shared browser of the ctest run this process belongs
// to, or null when there is no shared browser (a test file run by hand).
export function sharedBrowser() {
  const dir = process.env.CORVANTA_E2E_BROWSER_DIR;
  if (!dir) return null;
  for (let pid = parentOf(process.pid); pid > 1; pid = parentOf(pid)) {
    const file = join(dir, `browser-${pid}.json`);
    if (existsSync(file)) return JSON.parse(readFileSync(file, "utf8")).wsEndpoint;
  }
  throw new Error(`no shared browser of this run in ${dir} (the desktop_frontend_e2e_browser_start fixture starts it)`);
}
