// Tabs of one screen: a tab list with the arrow keys moving between tabs,
// and the panel of the selected tab. `Tabs` keeps which tab is selected;
// a screen that selects tabs itself (or draws panels with props) puts a
// `TabBar` and a `TabPanel` together.
//
// The tabs' ids are `<prefix>-tab-<id>`, the panel's `<prefix>-panel-<id>`;
// the prefix is the label's words unless `idPrefix` names one.
import { useState, type ComponentType, type ReactNode } from "react";
import { useApp } from "./store";

export interface Tab {
  id: string;
  label: string;
  panel: ComponentType;
}

interface Named {
  label: string;
  idPrefix?: string | undefined;
}

const prefixOf = ({ label, idPrefix }: Named) => idPrefix ?? label.toLowerCase().replace(/[^a-z0-9]+/g, "-");

export function TabBar<Id extends string>({
  tabs,
  selected,
  onSelect,
  ...named
}: Named & { tabs: readonly { id: Id; label: ReactNode }[]; selected: Id; onSelect: (id: Id) => void }) {
  const prefix = prefixOf(named);
  const keys = (e: React.KeyboardEvent, i: number) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const next = tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length]!;
    onSelect(next.id);
    document.getElementById(`${prefix}-tab-${next.id}`)?.focus();
  };
  return (
    <div className="tabs" role="tablist" aria-label={named.label}>
      {tabs.map((t, i) => (
        <button
          key={t.id}
          id={`${prefix}-tab-${t.id}`}
          type="button"
          role="tab"
          aria-selected={t.id === selected}
          aria-controls={`${prefix}-panel-${t.id}`}
          tabIndex={t.id === selected ? 0 : -1}
          onClick={() => onSelect(t.id)}
          onKeyDown={(e) => keys(e, i)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function TabPanel({ selected, children, ...named }: Named & { selected: string; children: ReactNode }) {
  const prefix = prefixOf(named);
  return (
    <div className="tab-panel" role="tabpanel" id={`${prefix}-panel-${selected}`} aria-labelledby={`${prefix}-tab-${selected}`}>
      {children}
    </div>
  );
}

export function Tabs({ label, tabs, idPrefix }: { label: string; tabs: readonly Tab[]; idPrefix?: string }) {
  const asked = useApp((s) => s.tabAsked);
  const wanted = asked?.bar === label && tabs.some((t) => t.id === asked.tab) ? asked : null;
  const [tab, setTab] = useState(wanted?.tab ?? tabs[0]!.id);
  // asked for while drawn: shown once for each ask, then the person's own choice holds
  const [seen, setSeen] = useState(wanted?.n ?? 0);
  if (wanted && wanted.n !== seen) {
    setSeen(wanted.n);
    setTab(wanted.tab);
  }
  const Panel = (tabs.find((t) => t.id === tab) ?? tabs[0]!).panel;
  return (
    <>
      <TabBar label={label} idPrefix={idPrefix} tabs={tabs} selected={tab} onSelect={setTab} />
      <TabPanel label={label} idPrefix={idPrefix} selected={tab}>
        <Panel />
      </TabPanel>
    </>
  );
}
