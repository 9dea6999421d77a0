// The frame of both screens and of each of their sections: the screen's
// heading, the account's organisation and, once there is one, its
// sections; a section's heading with its one action, and the line that says
// a first read is under way.
import type { ReactNode } from "react";
import { NoOrganisation, OrgPicker } from "./OrgPicker";
import { useOrganisation } from "./store";

export function OrgPage({ title, className, none, children }: { title: string; className?: string; none: string; children: ReactNode }) {
  const org = useOrganisation((s) => s.org);
  return (
    <section className={className ? `page organisation ${className}` : "page organisation"}>
      <h2>{title}</h2>
      <OrgPicker />
      {org === "" ? (
        <NoOrganisation what={none} />
      ) : (
        <div key={org} className="org-sections">
          {children}
        </div>
      )}
    </section>
  );
}

export function OrgSection({
  id,
  title,
  action,
  reading,
  children,
}: {
  id: string;
  title: string;
  action?: ReactNode;
  reading?: string | false;
  children: ReactNode;
}) {
  return (
    <section className="card org-section" aria-labelledby={`${id}-head`}>
      <div className="section-head">
        <h3 id={`${id}-head`}>{title}</h3>
        {action}
      </div>
      {reading && <p className="hint" role="status">{`reading ${reading}…`}</p>}
      {children}
    </section>
  );
}
