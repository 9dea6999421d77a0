// The model providers: each with its kind, its model (from the daemon's
// list for the kind), whether it is on, and its key. A key set here goes
// into providers.json (where the daemon reads it) and into the vault; the
// page never shows it again, only where the daemon takes it from.
import { useEffect, useState } from "react";
import { daemon } from "../../daemon";
import type { JsonValue, ModelEntry, ProviderInfo } from "../../generated/protocol";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import {
  KEY_SAVED,
  PROVIDERS_FILE,
  PROVIDER_KINDS,
  hasKey,
  kindOf,
  keyName,
  keyPlace,
  modelName,
  providerId,
  providerName,
  whyNot,
} from "../../settings/providers";
import { GLOBAL_SCOPE, useSetup } from "../../settings/setup";
import { useDaemonData } from "../common/useDaemonData";
import { clearSent } from "../../app/fields";

const NO_MODELS: ModelEntry[] = [];

interface Change {
  enabled?: boolean;
  model?: string;
  key?: string;
  baseUrl?: string;
}

// UpdateProvider keeps what a change of an entry does not name (its kind,
// its key) as long as the change names no other kind: only the changed
// fields go. A typed key goes to the vault too.
async function saveProvider(p: ProviderInfo, change: Change): Promise<void> {
  const kind = kindOf(p);
  const config: { [key: string]: JsonValue } = {};
  if (change.key !== undefined) {
    const key = change.key.trim();
    if (!key) throw new Error("Type the key first.");
    await daemon.requestAs(
      "VaultSet",
      { scope: GLOBAL_SCOPE, name: keyName(p.id), value: key, metadata: { secret_type: "api_key", provider: kind.tag } },
      "Ok",
    );
    config.api_key = key;
  }
  if (change.enabled !== undefined) config.enabled = change.enabled;
  if (change.model !== undefined) config.model = change.model;
  if (kind.hasBaseUrl && change.baseUrl?.trim()) config.base_url = change.baseUrl.trim();
  await daemon.requestAs("UpdateProvider", { provider_id: p.id, config }, "Ok");
  await useSetup.getState().load();
}

function ProviderCard({ provider: p }: { provider: ProviderInfo }) {
  const keys = useSetup((s) => s.keys);
  const cliInstalled = useSetup((s) => s.cliInstalled);
  const cliError = useSetup((s) => s.cliError);
  const kind = kindOf(p);
  const listed = useDaemonData({ kind: "FetchModels", data: { provider_id: p.id }, answer: "ModelList" });
  const models = listed.data?.models ?? NO_MODELS;
  const modelsError = listed.error ? `Models could not be listed: ${listed.error}` : null;
  const [key, setKey] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const action = useAction();
  const save = (change: Change, done: string) =>
    action.run(async () => {
      setNote(null);
      await saveProvider(p, change);
      setNote(done);
    });
  const keyed = hasKey(p);
  // the badge says whether it answers, not only that it was chosen
  const cannot = cliError && !kind.needsKey ? "may not answer: whether its command is installed is unknown" : whyNot(p, cliInstalled);
  const place = keyPlace(p, keys.has(keyName(p.id)));
  const model = p.models[0] ?? "";
  const fieldId = `provider-${p.id}`;
  return (
    <li className="card provider-card" data-provider={p.id} aria-labelledby={`${fieldId}-name`}>
      <div className="card-head">
        <div>
          <h3 id={`${fieldId}-name`}>{providerName(p)}</h3>
          <span className="hint" title={`${p.provider_type}: “${p.id}” in ${PROVIDERS_FILE}`}>
            {p.provider_type}
          </span>
          {p.active &&
            (cannot === null ? (
              <span className="badge badge-ok settings-provider-active">Answers new turns</span>
            ) : (
              <span className="badge badge-warn settings-provider-active" title={`${providerName(p)} ${cannot}`}>
                Chosen for new turns: cannot answer
              </span>
            ))}
        </div>
        <label className="switch">
          <input
            type="checkbox"
            checked={p.enabled}
            onChange={(e) => void save({ enabled: e.target.checked }, e.target.checked ? "Turned on." : "Turned off.")}
          />
          Enabled
        </label>
      </div>
      <div className="field-grid">
        <label htmlFor={`${fieldId}-model`}>Model</label>
        <div className="row">
          <select
            id={`${fieldId}-model`}
            value={model}
            title={model ? `${modelName(model, p, models)} (${model})` : undefined}
            onChange={(e) => void save({ model: e.target.value }, `Model set to ${modelName(e.target.value, p, models)}.`)}
          >
            {!models.some((m) => m.id === model) && (
              <option value={model} title={model}>
                {model ? modelName(model, p, models) : "(none)"}
              </option>
            )}
            {models.map((m) => (
              <option key={m.id} value={m.id} title={m.id}>
                {m.name || m.id}
              </option>
            ))}
          </select>
          <ErrorText error={modelsError} />
        </div>
        {kind.needsKey ? (
          <>
            <label htmlFor={`${fieldId}-key`}>API key</label>
            <form
              className="row"
              onSubmit={(e) => {
                e.preventDefault();
                void save({ key }, KEY_SAVED).then(() => clearSent(setKey, key));
              }}
            >
              <span
                className={`badge ${keyed ? "badge-ok" : "badge-warn"}`}
                id={`${fieldId}-key-status`}
                aria-describedby={`${fieldId}-key-place`}
              >
                {keyed ? "set" : "not set"}
              </span>
              <input
                id={`${fieldId}-key`}
                type="password"
                autoComplete="off"
                spellCheck={false}
                className="grow"
                placeholder={keyed ? "Type a new key to replace it" : "Paste the key"}
                value={key}
                onChange={(e) => setKey(e.target.value)}
              />
              <button type="submit" className="primary" disabled={action.busy}>
                Save key
              </button>
              {/* always its line, so a saved key moves nothing beneath it */}
              <span className="hint key-place settings-key-place" id={`${fieldId}-key-place`}>
                {place ?? "No key saved yet."}
              </span>
            </form>
          </>
        ) : (
          <>
            <span className="label">Command</span>
            <span className="hint" id={`${fieldId}-cli`}>
              {cliError
                ? `Whether "claude" is installed is unknown: ${cliError}`
                : cliInstalled
                  ? 'Uses the installed "claude" command; no key needed.'
                  : 'Needs the "claude" command, which is not installed.'}
            </span>
          </>
        )}
        {kind.hasBaseUrl && (
          <>
            <label htmlFor={`${fieldId}-url`}>Base address</label>
            <div className="row">
              <input
                id={`${fieldId}-url`}
                className="grow"
                placeholder="the provider's default"
                value={baseUrl}
                onChange={(e) => setBaseUrl(e.target.value)}
              />
              <button onClick={() => void save({ baseUrl }, "Base address saved.")}>Save</button>
            </div>
          </>
        )}
      </div>
      <div className="row card-foot">
        {!p.active && (
          <button
            onClick={() =>
              void action.run(async () => {
                setNote(null);
                await daemon.requestAs("UpdateProvider", { provider_id: p.id, config: { active: true } }, "Ok");
                // the list says which one is active now, and whether it can answer
                await useSetup.getState().load();
                setNote("New turns use this provider.");
              })
            }
          >
            Use for new turns
          </button>
        )}
        <DoneText note={note} />
      </div>
      <ErrorText error={action.error} />
    </li>
  );
}

function AddProvider() {
  const providers = useSetup((s) => s.providers);
  const [tag, setTag] = useState(PROVIDER_KINDS[0]!.tag);
  const [name, setName] = useState("");
  const action = useAction();
  const add = () =>
    action.run(async () => {
      const id = providerId(name);
      if (!id) throw new Error("Give the provider a name.");
      if (providers.some((p) => p.id === id)) throw new Error(`A provider with the id ${id} exists already.`);
      await daemon.requestAs("UpdateProvider", { provider_id: id, config: { name: name.trim(), provider_type: tag, enabled: true } }, "Ok");
      clearSent(setName, name);
      await useSetup.getState().load();
    });
  return (
    <form
      className="card row"
      aria-label="Add a provider"
      onSubmit={(e) => {
        e.preventDefault();
        void add();
      }}
    >
      <strong>Add a provider</strong>
      <select aria-label="Kind of provider" value={tag} onChange={(e) => setTag(e.target.value)}>
        {PROVIDER_KINDS.map((k) => (
          <option key={k.tag} value={k.tag}>
            {k.label}
          </option>
        ))}
      </select>
      <input aria-label="Provider name" placeholder="Name, e.g. Work OpenAI" value={name} onChange={(e) => setName(e.target.value)} />
      <button type="submit" disabled={action.busy}>
        Add
      </button>
      <ErrorText error={action.error} />
    </form>
  );
}

export function ProvidersPanel() {
  const providers = useSetup((s) => s.providers);
  const error = useSetup((s) => s.error);
  useEffect(() => {
    void useSetup.getState().load();
  }, []);
  const sorted = [...providers].sort((a, b) => a.name.localeCompare(b.name));
  return (
    <div>
      <ErrorText error={error} />
      <ul className="card-list" aria-label="Model providers">
        {sorted.map((p) => (
          <ProviderCard key={p.id} provider={p} />
        ))}
      </ul>
      <AddProvider />
    </div>
  );
}
