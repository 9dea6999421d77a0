// The code reviewer: a pull request reviewed here (Run), the organisation's
// review jobs with their findings (Jobs) and its custom rules (Rules). The
// GitHub token and model key are set in Settings, tab "Code reviewer".
import type { ReactNode } from "react";
import { Tabs } from "../../app/Tabs";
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
  const org = useReviewer((s) => s.org);
  const setOrg = useReviewer((s) => s.setOrg);
  return (
    <section className="page reviewer">
      <div className="reviewer-head">
        <h2>Code reviewer</h2>
        <label className="row">
          Organisation
          <input id="reviewer-org" value={org} onChange={(e) => setOrg(e.target.value)} size={16} spellCheck={false} />
        </label>
      </div>
      <Tabs label="Code reviewer" tabs={TABS} idPrefix="reviewer" />
    </section>
  );
}
