// A bot's definition: a new bot (engine, role, model, tools allowed and
// denied, schedule, budget), or the changes to a stored one. Creation takes
// the definition's core; the tool lists and the schedule follow as the
// stored bot's update, since the daemon gives every new bot empty ones.
// In the edit form an empty field keeps what is stored.
import { useId, useState } from "react";
import { daemon } from "../../daemon";
import { ErrorText, useAction } from "../../app/errors";
import type { BotConfigWire, BotInfo, EngineInfoWire, JsonValue } from "../../generated/protocol";
import { listOf, valueText } from "./botStream";
import { FormFooter } from "../common/FormFooter";
import { useDaemonData } from "../common/useDaemonData";

const NO_ENGINES: EngineInfoWire[] = [];

const ROLES = ["builder", "storyteller", "launcher", "marketing", "community", "monitor", "analyst", "custom"] as const;

interface Draft {
  name: string;
  engine: string;
  role: string;
  customRole: string;
  provider: string;
  model: string;
  allowed: string;
  denied: string;
  cron: string;
  timezone: string;
  onCommit: boolean;
  onTask: boolean;
  onPush: boolean;
  daily: string;
  monthly: string;
  contextTokens: string;
  prompt: string;
  autoStart: boolean;
}

const EMPTY: Draft = {
  name: "",
  engine: "sidekick",
  role: "builder",
  customRole: "",
  provider: "",
  model: "",
  allowed: "",
  denied: "",
  cron: "",
  timezone: "UTC",
  onCommit: false,
  onTask: false,
  onPush: false,
  daily: "",
  monthly: "",
  contextTokens: "",
  prompt: "",
  autoStart: false,
};

function number(text: string, what: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  if (!Number.isFinite(n) || n < 0) throw new Error(`${what} is not a number of zero or more: ${text}`);
  return n;
}

function slug(name: string): string {
  const s = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 24);
  return `${s || "bot"}-${crypto.randomUUID().slice(0, 8)}`;
}

// What the daemon's update merges into the stored bot: only what was filled in.
function patchOf(d: Draft, editing: boolean): Record<string, JsonValue> {
  const patch: Record<string, JsonValue> = {};
  if (d.allowed.trim()) patch.allowed_tools = listOf(d.allowed);
  if (d.denied.trim()) patch.denied_tools = listOf(d.denied);
  if (d.cron.trim())
    patch.schedule = {
      cron: d.cron.trim(),
      timezone: d.timezone.trim() || "UTC",
      run_on_commit: d.onCommit,
      run_on_task_change: d.onTask,
      run_on_push: d.onPush,
    };
  if (!editing) return patch;
  if (d.name.trim()) patch.name = d.name.trim();
  if (d.provider.trim()) patch.llm_provider = d.provider.trim();
  if (d.model.trim()) patch.llm_model = d.model.trim();
  if (d.prompt.trim()) patch.custom_system_prompt = d.prompt;
  const daily = number(d.daily, "The daily budget");
  const monthly = number(d.monthly, "The monthly budget");
  const tokens = number(d.contextTokens, "The context budget");
  if (daily !== null) patch.daily_cost_limit_usd = daily;
  if (monthly !== null) patch.monthly_cost_limit_usd = monthly;
  if (tokens !== null) patch.context_budget_tokens = tokens;
  return patch;
}

export function BotForm({
  projectId,
  bot,
  onDone,
  onCancel,
}: {
  projectId: string;
  // the stored bot when editing
  bot?: BotInfo;
  onDone: (botId: string, note: string) => void;
  onCancel: () => void;
}) {
  const editing = bot !== undefined;
  const [d, setD] = useState<Draft>(() => (bot ? { ...EMPTY, name: bot.name } : EMPTY));
  // the engines a new bot may use
  const offered = useDaemonData(editing ? null : { kind: "ListAvailableEngines", data: undefined, answer: "AvailableEngines" });
  const engines = offered.data?.engines ?? NO_ENGINES;
  const enginesError = offered.error;
  const action = useAction();
  const id = useId();
  const set = <K extends keyof Draft>(k: K, v: Draft[K]) => setD((old) => ({ ...old, [k]: v }));

  const submit = () =>
    action.run(async () => {
      if (editing) {
        const patch = patchOf(d, true);
        const r = await daemon.requestAs("UpdateBot", { bot_id: bot.id, patch }, "Ok");
        onDone(bot.id, r.message);
        return;
      }
      if (!d.name.trim()) throw new Error("A bot needs a name.");
      const role = d.role === "custom" ? d.customRole.trim() || "custom" : d.role;
      const config: BotConfigWire = {
        id: slug(d.name),
        project_id: projectId,
        name: d.name.trim(),
        engine: { kind: d.engine },
        role,
        llm_provider: d.provider.trim() || null,
        llm_model: d.model.trim() || null,
        cage_level: null,
        network_policy: null,
        filesystem_policy: null,
        resource_limits: null,
        custom_system_prompt: d.prompt.trim() ? d.prompt : null,
        auto_start: d.autoStart,
        daily_cost_limit_usd: number(d.daily, "The daily budget"),
        monthly_cost_limit_usd: number(d.monthly, "The monthly budget"),
        context_budget_tokens: number(d.contextTokens, "The context budget"),
      };
      const patch = patchOf(d, false);
      const created = await daemon.requestAs("CreateBot", { config }, "BotCreated");
      if (Object.keys(patch).length) {
        try {
          await daemon.requestAs("UpdateBot", { bot_id: created.bot.id, patch }, "Ok");
        } catch (e) {
          onDone(created.bot.id, `Created, but its tools and schedule were not stored: ${e instanceof Error ? e.message : e}`);
          return;
        }
      }
      onDone(created.bot.id, `Created ${created.bot.name}`);
    });

  const field = (
    k: "name" | "provider" | "model" | "daily" | "monthly" | "contextTokens" | "cron" | "timezone",
    label: string,
    hint?: string,
  ) => (
    <>
      <label htmlFor={`${id}-${k}`}>{label}</label>
      <div>
        <input id={`${id}-${k}`} value={d[k]} onChange={(e) => set(k, e.target.value)} placeholder={hint} />
      </div>
    </>
  );

  return (
    <form
      className="card bot-form"
      aria-label={editing ? `Edit ${bot.name}` : "New bot"}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h3>{editing ? `Edit ${bot.name}` : "New bot"}</h3>
      {editing && <p className="hint">Fields left empty keep what is stored.</p>}
      <div className="field-grid">
        {field("name", "Name")}
        {!editing && (
          <>
            <label htmlFor={`${id}-engine`}>Engine</label>
            <div>
              <select id={`${id}-engine`} value={d.engine} onChange={(e) => set("engine", e.target.value)}>
                {(engines.length ? engines : [{ name: "sidekick", display_name: "Sidekick" } as EngineInfoWire]).map((en) => (
                  <option key={en.name} value={en.name}>
                    {en.display_name}
                    {en.installed_version ? ` ${en.installed_version}` : ""}
                  </option>
                ))}
              </select>
              <ErrorText error={enginesError && `The engines could not be listed: ${enginesError}`} />
            </div>
            <label htmlFor={`${id}-role`}>Role</label>
            <div className="row">
              <select id={`${id}-role`} value={d.role} onChange={(e) => set("role", e.target.value)}>
                {ROLES.map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </select>
              {d.role === "custom" && (
                <input
                  aria-label="Custom role"
                  value={d.customRole}
                  onChange={(e) => set("customRole", e.target.value)}
                  placeholder="reviewer"
                />
              )}
            </div>
          </>
        )}
        {field("provider", "Provider", "anthropic")}
        {field("model", "Model", "the engine's default")}
        <label htmlFor={`${id}-allowed`}>Tools that run without asking</label>
        <div>
          <textarea
            id={`${id}-allowed`}
            rows={2}
            aria-describedby={`${id}-allowed-hint`}
            value={d.allowed}
            onChange={(e) => set("allowed", e.target.value)}
            placeholder="read_file, git_status"
          />
          <p className="hint" id={`${id}-allowed-hint`}>
            The tools named here run without asking you; once any is named, every other tool asks first. With none named, the project&apos;s
            autonomy mode decides: by default, running a command (execute_command), writing a file (write_file) and committing (git_commit)
            wait for your decision on the Bots screen, and reading runs at once.
          </p>
        </div>
        <label htmlFor={`${id}-denied`}>Tools denied</label>
        <textarea
          id={`${id}-denied`}
          rows={2}
          value={d.denied}
          onChange={(e) => set("denied", e.target.value)}
          placeholder="execute_command"
        />
        {field("cron", "Schedule (cron)", "0 9 * * 1-5")}
        {d.cron.trim() !== "" && (
          <>
            {field("timezone", "Time zone")}
            <span className="hint">Also run</span>
            <div className="row">
              <label className="switch">
                <input type="checkbox" checked={d.onCommit} onChange={(e) => set("onCommit", e.target.checked)} /> on a commit
              </label>
              <label className="switch">
                <input type="checkbox" checked={d.onTask} onChange={(e) => set("onTask", e.target.checked)} /> on a task change
              </label>
              <label className="switch">
                <input type="checkbox" checked={d.onPush} onChange={(e) => set("onPush", e.target.checked)} /> on a push
              </label>
            </div>
          </>
        )}
        {field("daily", "Daily budget (USD)", "none")}
        {field("monthly", "Monthly budget (USD)", "none")}
        {field("contextTokens", "Context budget (tokens)", "2000")}
        <label htmlFor={`${id}-prompt`}>System prompt</label>
        <textarea id={`${id}-prompt`} rows={3} value={d.prompt} onChange={(e) => set("prompt", e.target.value)} />
        {!editing && (
          <>
            <span />
            <label className="switch">
              <input type="checkbox" checked={d.autoStart} onChange={(e) => set("autoStart", e.target.checked)} /> Start it once created
            </label>
          </>
        )}
      </div>
      {editing && (
        <p className="hint">
          Stored: {valueText(bot.engine)} engine, role {valueText(bot.role)}, cage {valueText(bot.cage_level)}.
        </p>
      )}
      <FormFooter
        submit={editing ? "Save changes" : "Create bot"}
        busy={action.busy}
        error={action.error}
        onCancel={onCancel}
        className="row card-foot"
      />
    </form>
  );
}
