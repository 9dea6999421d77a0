// Settings: the model providers with their models and keys, the
// configuration sections, the MCP servers, and the code reviewer's token
// and model key.
import { useSetup } from "../../settings/setup";
import { ConfigPanel } from "./Config";
import { McpPanel } from "./Mcp";
import { ProvidersPanel } from "./Providers";
import { ReviewerKeysPanel } from "./ReviewerKeys";
import { Tabs } from "../../app/Tabs";
import { SETTINGS_BAR, SETTINGS_TABS } from "./tabs";

const PANELS = { providers: ProvidersPanel, config: ConfigPanel, mcp: McpPanel, reviewer: ReviewerKeysPanel };
const TABS = SETTINGS_TABS.map((t) => ({ ...t, panel: PANELS[t.id] }));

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
      <Tabs label={SETTINGS_BAR} tabs={TABS} />
    </section>
  );
}
