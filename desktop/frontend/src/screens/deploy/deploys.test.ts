// A deployment from its events: steps in order, one end that stays, replays
// applied once; the settings a deploy sends.
import { expect, test } from "vitest";
import { PLATFORMS, applyDeployEvent, filledSettings, newDeploy, type DeployEvent, type DeployView } from "./deploys";

const D = "d-1";
const progress = (stage: string, pct: number, message = `Status: ${stage}`): DeployEvent => ({
  kind: "DeployProgress",
  data: { deploy_id: D, platform: "vercel", stage, message, progress_pct: pct },
});
const complete: DeployEvent = {
  kind: "DeployComplete",
  data: { deploy_id: D, platform: "vercel", url: "https://site.vercel.app", duration_ms: 5100 },
};
const failed = (error: string): DeployEvent => ({ kind: "DeployFailed", data: { deploy_id: D, platform: "vercel", error } });
const apply = (d: DeployView, ...events: [DeployEvent, boolean?][]) => events.reduce((x, [e, r]) => applyDeployEvent(x, e, r), d);
const brief = (d: DeployView) => [
  ...d.steps.map((s) => `${s.stage} ${s.pct}`),
  d.end ? (d.end.ok ? `ready ${d.end.url}` : `failed ${d.end.error}`) : "…",
];

test("queued, building, deploying, ready: its address at the end", () => {
  const d = apply(
    newDeploy(D, "Vercel"),
    [progress("queued", 0)],
    [progress("building", 10)],
    [progress("deploying", 60)],
    [progress("ready", 100)],
    [complete],
  );
  expect(brief(d)).toEqual(["queued 0", "building 10", "deploying 60", "ready 100", "ready https://site.vercel.app"]);
  expect([d.pct, d.platform]).toEqual([100, "vercel"]);
});

test("a cancel's failure is the end; the platform's later answers do not undo it", () => {
  const d = apply(newDeploy(D, "vercel"), [progress("queued", 0)], [failed("Cancelled by user")], [progress("ready", 100)], [complete]);
  expect(d.end).toEqual({ ok: false, error: "Cancelled by user" });
  expect(d.pct).toBe(0);
});

test("a replay adds nothing that is there; the same poll twice, live, is two polls", () => {
  const live = apply(newDeploy(D, "vercel"), [progress("queued", 0)], [progress("queued", 50)], [progress("queued", 50)]);
  expect(brief(live)).toEqual(["queued 0", "queued 50", "queued 50", "…"]);
  expect(apply(live, [progress("queued", 0), true], [progress("queued", 50), true])).toBe(live);
});

test("events of another deployment change nothing", () => {
  const d = newDeploy(D, "vercel");
  expect(applyDeployEvent(d, { kind: "DeployFailed", data: { deploy_id: "other", platform: "vercel", error: "x" } })).toBe(d);
});

test("only the filled settings of the chosen platform are sent", () => {
  const cloudflare = PLATFORMS.find((p) => p.id === "cloudflare")!;
  expect(filledSettings({ account_id: " acc ", pages_project: "", team_id: "not cloudflare's" }, cloudflare)).toEqual({
    account_id: "acc",
  });
});
