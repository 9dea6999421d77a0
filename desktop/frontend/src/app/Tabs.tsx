// Tabs of one screen: a tab list with the arrow keys moving between tabs,
// and the panel of the selected tab.
import { useState, type ComponentType } from "react";

export interface Tab {
  id: string;
  label: string;
  panel: ComponentType;
}

// The tabs' ids are `<prefix>-tab-<id>`, the panel's `<prefix>-panel-<id>`;
// the prefix is the label's words unless `idPrefix` names one.
export function Tabs({ label, tabs, idPrefix }: { label: string; tabs: readonly Tab[]; idPrefix?: string }) {
  const [tab, setTab] = useState(tabs[0]!.id);
  const Panel = (tabs.find((t) => t.id === tab) ?? tabs[0]!).panel;
  const prefix = idPrefix ?? label.toLowerCase().replace(/[^a-z0-9]+/g, "-");
  const keys = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const next = tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length]!;
    setTab(next.id);
    document.getElementById(`${prefix}-tab-${next.id}`)?.focus();
  };
  return (
    <>
      <div className="tabs" role="tablist" aria-label={label}>
        {tabs.map((t, i) => (
          <button
            key={t.id}
            id={`${prefix}-tab-${t.id}`}
            type="button"
            role="tab"
            aria-selected={t.id === tab}
            aria-controls={`${prefix}-panel-${t.id}`}
            tabIndex={t.id === tab ? 0 : -1}
            onClick={() => setTab(t.id)}
            onKeyDown={(e) => keys(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="tab-panel" role="tabpanel" id={`${prefix}-panel-${tab}`} aria-labelledby={`${prefix}-tab-${tab}`}>
        <Panel />
      </div>
    </>
  );
}
