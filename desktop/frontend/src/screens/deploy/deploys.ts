// A deployment followed through its events: its steps with their messages
// and share done, then its end (the site's address, or why it failed). A
// cancelled deployment may still report its platform's later answers; the
// first end stays the end. A replayed event that is already there is not
// added twice.
import type { Events } from "../../generated/protocol";

export interface DeployStep {
  stage: string;
  message: string;
  pct: number | null;
}

export interface DeployView {
  id: string;
  platform: string;
  steps: DeployStep[];
  // the last share done that was told
  pct: number | null;
  end: { ok: true; url: string; durationMs: number } | { ok: false; error: string } | null;
}

export type DeployEvent =
  | { kind: "DeployProgress"; data: Events["DeployProgress"] }
  | { kind: "DeployComplete"; data: Events["DeployComplete"] }
  | { kind: "DeployFailed"; data: Events["DeployFailed"] };

export const DEPLOY_EVENTS = ["DeployProgress", "DeployComplete", "DeployFailed"] as const;

export const newDeploy = (id: string, platform: string): DeployView => ({ id, platform, steps: [], pct: null, end: null });

export function applyDeployEvent(d: DeployView, e: DeployEvent, replayed = false): DeployView {
  if (e.data.deploy_id !== d.id) return d;
  switch (e.kind) {
    case "DeployProgress": {
      const step: DeployStep = { stage: e.data.stage, message: e.data.message, pct: e.data.progress_pct ?? null };
      if (replayed && d.steps.some((s) => s.stage === step.stage && s.message === step.message && s.pct === step.pct)) return d;
      return { ...d, platform: e.data.platform, steps: [...d.steps, step], pct: d.end ? d.pct : (step.pct ?? d.pct) };
    }
    case "DeployComplete":
      if (d.end) return d;
      return { ...d, platform: e.data.platform, pct: 100, end: { ok: true, url: e.data.url, durationMs: e.data.duration_ms } };
    case "DeployFailed":
      if (d.end) return d;
      return { ...d, platform: e.data.platform, end: { ok: false, error: e.data.error } };
  }
}

// One platform the daemon deploys to, and the settings it reads.
export interface PlatformSetting {
  key: string;
  label: string;
  hint?: string;
}
export interface Platform {
  id: string;
  title: string;
  // what the token field holds
  token: string;
  settings: PlatformSetting[];
}

export const PLATFORMS: readonly Platform[] = [
  {
    id: "vercel",
    title: "Vercel",
    token: "API token",
    settings: [
      { key: "team_id", label: "Team id", hint: "for a team's project" },
      { key: "framework", label: "Framework", hint: "as Vercel names it, e.g. nextjs" },
    ],
  },
  {
    id: "netlify",
    title: "Netlify",
    token: "Personal access token",
    settings: [{ key: "site_id", label: "Site id", hint: "a new site is made without one" }],
  },
  {
    id: "cloudflare",
    title: "Cloudflare Pages",
    token: "API token",
    settings: [
      { key: "account_id", label: "Account id", hint: "required" },
      { key: "pages_project", label: "Pages project", hint: "the project name by default" },
    ],
  },
  {
    id: "railway",
    title: "Railway",
    token: "API token",
    settings: [
      { key: "project_id", label: "Project id" },
      { key: "service_id", label: "Service id" },
      { key: "environment_id", label: "Environment id" },
      { key: "repo", label: "Repository", hint: "owner/name, for a new service" },
      { key: "image", label: "Image", hint: "for a new service from an image" },
    ],
  },
  {
    id: "flyio",
    title: "Fly.io",
    token: "API token",
    settings: [
      { key: "app", label: "App name", hint: "the project name by default" },
      { key: "image", label: "Image", hint: "required: the image the machine runs" },
      { key: "org", label: "Organisation", hint: "personal by default" },
      { key: "internal_port", label: "Internal port" },
      { key: "cpu_kind", label: "CPU kind", hint: "shared by default" },
      { key: "cpus", label: "CPUs" },
      { key: "memory_mb", label: "Memory (MB)" },
    ],
  },
  {
    id: "render",
    title: "Render",
    token: "API key",
    settings: [
      { key: "service_id", label: "Service id", hint: "a new service is made without one" },
      { key: "owner_id", label: "Owner id", hint: "for a new service" },
      { key: "repo", label: "Repository", hint: "for a new service" },
      { key: "branch", label: "Branch", hint: "main by default" },
      { key: "type", label: "Service type", hint: "web_service by default" },
      { key: "runtime", label: "Runtime", hint: "node by default" },
      { key: "build_command", label: "Build command" },
      { key: "start_command", label: "Start command" },
      { key: "plan", label: "Plan", hint: "starter by default" },
      { key: "clear_cache", label: "Clear the cache", hint: "true to clear" },
    ],
  },
  {
    id: "docker",
    title: "Docker host (ssh)",
    token: "Path of the ssh private key",
    settings: [
      { key: "host", label: "Host", hint: "required" },
      { key: "username", label: "User", hint: "root by default" },
      { key: "port", label: "ssh port", hint: "22 by default" },
      { key: "remote_path", label: "Remote folder" },
      { key: "exposed_port", label: "Exposed port", hint: "80 by default" },
      { key: "url", label: "Public address" },
    ],
  },
];

// The settings a deploy sends: the filled ones, trimmed.
export function filledSettings(values: Readonly<Record<string, string>>, platform: Platform): Record<string, string> {
  const out: Record<string, string> = {};
  for (const s of platform.settings) {
    const v = (values[s.key] ?? "").trim();
    if (v) out[s.key] = v;
  }
  return out;
}
