// Settings: the model providers with their models and keys, the
// configuration sections, the MCP servers, and the code reviewer's token
// and model key.
import { useState } from "react";
import { useSetup } from "../../settings/setup";
import { ConfigPanel } from "./Config";
import { McpPanel } from "./Mcp";
import { ProvidersPanel } from "./Providers";
import { ReviewerKeysPanel } from "./ReviewerKeys";

const TABS = [
  { id: "providers", label: "Model providers", panel: ProvidersPanel },
  { id: "config", label: "Configuration", panel: ConfigPanel },
  { id: "mcp", label: "MCP servers", panel: McpPanel },
  { id: "reviewer", label: "Code reviewer", panel: ReviewerKeysPanel },
] as const;

export function SettingsScreen() {
  const [tab, setTab] = useState<(typeof TABS)[number]["id"]>("providers");
  const state = useSetup((s) => s.state);
  const Panel = TABS.find((t) => t.id === tab)!.panel;
  const keys = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const next = TABS[(i + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length]!;
    setTab(next.id);
    document.getElementById(`tab-${next.id}`)?.focus();
  };
  return (
    <section className="page">
      <h2>Settings</h2>
      {state && !state.ready && (
        <div className="notice" role="note" id="setup-reason">
          <strong>Set up a model provider to start chatting.</strong> {state.why}
        </div>
      )}
      <div className="tabs" role="tablist" aria-label="Settings">
        {TABS.map((t, i) => (
          <button
            key={t.id}
            id={`tab-${t.id}`}
            role="tab"
            aria-selected={t.id === tab}
            aria-controls={`panel-${t.id}`}
            tabIndex={t.id === tab ? 0 : -1}
            onClick={() => setTab(t.id)}
            onKeyDown={(e) => keys(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="tab-panel" role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`}>
        <Panel />
      </div>
    </section>
  );
}
