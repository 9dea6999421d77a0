// Settings: the model providers with their models and keys, the
// configuration sections, the MCP servers, and the code reviewer's token
// and model key.
import { useSetup } from "../../settings/setup";
import { ConfigPanel } from "./Config";
import { McpPanel } from "./Mcp";
import { ProvidersPanel } from "./Providers";
import { ReviewerKeysPanel } from "./ReviewerKeys";
import { Tabs } from "../../app/Tabs";

const TABS = [
  { id: "providers", label: "Model providers", panel: ProvidersPanel },
  { id: "config", label: "Configuration", panel: ConfigPanel },
  { id: "mcp", label: "MCP servers", panel: McpPanel },
  { id: "reviewer", label: "Code reviewer", panel: ReviewerKeysPanel },
];

export function SettingsScreen() {
  const state = useSetup((s) => s.state);
  return (
    <section className="page">
      <h2>Settings</h2>
      {state && !state.ready && (
        <div className="notice" role="note" id="setup-reason">
          <strong>Set up a model provider to start chatting.</strong> {state.why}
        </div>
      )}
      <Tabs label="Settings" tabs={TABS} />
    </section>
  );
}
