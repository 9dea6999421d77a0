// A dev server's readiness from the probe's events, also when they come
// again in a replay or name only the port.
import { expect, test } from "vitest";
import { applyDevServerEvent, readinessKey, type DevServerEvent, type ReadinessMap } from "./readiness";

const started = (url: string, project = "p1"): DevServerEvent => ({
  kind: "DevServerStarted",
  data: { project_id: project, url, port: Number(url.split(":").pop()), actual_port: Number(url.split(":").pop()), actual_url: url },
});
const ready = (url: string, project = "p1"): DevServerEvent => ({ kind: "DevServerReady", data: { project_id: project, url } });
const failed = (message: string, project = "p1"): DevServerEvent => ({ kind: "DevServerError", data: { project_id: project, message } });
const A = "http://localhost:5173";
const B = "http://localhost:8000";

test("started, then ready", () => {
  let m: ReadinessMap = {};
  m = applyDevServerEvent(m, started(A));
  expect(m[readinessKey("p1", A)]).toEqual({ state: "waiting" });
  m = applyDevServerEvent(m, ready(A));
  expect(m[readinessKey("p1", A)]).toEqual({ state: "ready" });
});

test("the probe's failure names its port: only that server failed", () => {
  let m = [started(A), started(B), started(A, "p2")].reduce<ReadinessMap>((acc, e) => applyDevServerEvent(acc, e), {});
  m = applyDevServerEvent(m, failed("Dev server did not respond on port 5173 within 30s"));
  expect(m[readinessKey("p1", A)]).toEqual({ state: "failed", message: "Dev server did not respond on port 5173 within 30s" });
  expect(m[readinessKey("p1", B)]).toEqual({ state: "waiting" });
  expect(m[readinessKey("p2", A)]).toEqual({ state: "waiting" });
});

test("a replayed start does not take back an answer; a live one (a restart) does", () => {
  let m = applyDevServerEvent(applyDevServerEvent({}, started(A)), ready(A));
  expect(applyDevServerEvent(m, started(A), true)).toBe(m);
  m = applyDevServerEvent(m, started(A), false);
  expect(m[readinessKey("p1", A)]).toEqual({ state: "waiting" });
});

test("a failure with nothing waiting changes nothing", () => {
  const m = applyDevServerEvent({}, ready(A));
  expect(applyDevServerEvent(m, failed("Dev server did not respond on port 5173 within 30s"))).toBe(m);
});
