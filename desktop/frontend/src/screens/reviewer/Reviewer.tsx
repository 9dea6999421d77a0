// The code reviewer: a pull request reviewed here (Run), the organisation's
// review jobs with their findings (Jobs) and its custom rules (Rules). The
// GitHub token and model key are set in Settings, tab "Code reviewer".
import { useState, type ReactNode } from "react";
import { JobsTab } from "./JobsTab";
import { RulesTab } from "./RulesTab";
import { RunTab } from "./RunTab";
import { useReviewer } from "./store";
import "./reviewer.css";

const TABS = [
  { id: "run", label: "Run", panel: RunTab },
  { id: "jobs", label: "Jobs", panel: JobsTab },
  { id: "rules", label: "Rules", panel: RulesTab },
] as const;

export default function ReviewerScreen(): ReactNode {
  const [tab, setTab] = useState<(typeof TABS)[number]["id"]>("run");
  const org = useReviewer((s) => s.org);
  const setOrg = useReviewer((s) => s.setOrg);
  const Panel = TABS.find((t) => t.id === tab)!.panel;
  const keys = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const next = TABS[(i + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length]!;
    setTab(next.id);
    document.getElementById(`reviewer-tab-${next.id}`)?.focus();
  };
  return (
    <section className="page reviewer">
      <div className="reviewer-head">
        <h2>Code reviewer</h2>
        <label className="row">
          Organisation
          <input id="reviewer-org" value={org} onChange={(e) => setOrg(e.target.value)} size={16} spellCheck={false} />
        </label>
      </div>
      <div className="tabs" role="tablist" aria-label="Code reviewer">
        {TABS.map((t, i) => (
          <button key={t.id} id={`reviewer-tab-${t.id}`} role="tab" aria-selected={t.id === tab}
            aria-controls={`reviewer-panel-${t.id}`} tabIndex={t.id === tab ? 0 : -1}
            onClick={() => setTab(t.id)} onKeyDown={(e) => keys(e, i)}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="tab-panel" role="tabpanel" id={`reviewer-panel-${tab}`} aria-labelledby={`reviewer-tab-${tab}`}>
        <Panel />
      </div>
    </section>
  );
}
