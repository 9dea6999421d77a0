// The organisation's settings through the reviewer's enterprise commands:
// single sign-on (settings and a sign-in test), SCIM provisioning (a new
// token, the events), the audit log between two times, the data residency
// region, the IP allow-list, and the encryption keys (state, rotation,
// history). Each section reads its part when the organisation is opened
// and shows the command's own error where its action was started. The SCIM
// token goes to the clipboard only: it is never part of the page.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { TableHead } from "../../app/TableHead";
import {
  REGIONS,
  auditWindow,
  cidrLines,
  keySummary,
  parseAuditLines,
  type AuditRow,
  type KeyStatus,
  type Rotation,
  type ScimEvent,
  type SsoConfig,
} from "./org";
import { OrgPage, OrgSection } from "./Section";
import { openInBrowser, useOrganisation } from "./store";
import "./organisation.css";

function Sso({ org }: { org: string }) {
  const [config, setConfig] = useState<SsoConfig | null>(null);
  const [metadataUrl, setMetadataUrl] = useState("");
  const [entityId, setEntityId] = useState("");
  const [login, setLogin] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const save = useAction();
  const test = useAction();
  // the fields take typing once the settings are read: the answer fills them
  const unread = config === null && !read.error;
  const show = (c: SsoConfig) => {
    setConfig(c);
    setMetadataUrl(c.ssoUrl ?? "");
    setEntityId(c.entityId ?? "");
  };
  useEffect(() => {
    void runRead(async () => show(await invoke<SsoConfig>("reviewer_sso_get_config", { orgId: org })));
  }, [org, runRead]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void save.run(async () => {
      show(await invoke<SsoConfig>("reviewer_sso_set_config", { orgId: org, metadataUrl, entityId }));
      setNote("Saved.");
    });
  };
  const tryIt = () => {
    setLogin(null);
    void test.run(async () => {
      const r = await invoke<{ orgId: string; loginUrl: string }>("reviewer_sso_test", { orgId: org });
      setLogin(r.loginUrl);
      await openInBrowser(r.loginUrl);
    });
  };
  return (
    <OrgSection
      id="sso"
      title="Single sign-on"
      reading={read.busy && "the sign-on settings"}
      action={
        config && (
          <span id="sso-state" className={`badge ${config.configured ? "badge-ok" : "badge-off"}`}>
            {config.configured ? "configured" : "not configured"}
          </span>
        )
      }
    >
      <ErrorText error={read.error} />
      <form className="field-grid" onSubmit={submit}>
        <label htmlFor="sso-metadata-url">Identity provider sign-in address</label>
        <input
          id="sso-metadata-url"
          disabled={unread}
          value={metadataUrl}
          onChange={(e) => setMetadataUrl(e.target.value)}
          placeholder="https://idp.example.com/sso/saml"
          spellCheck={false}
        />
        <label htmlFor="sso-entity-id">Entity id</label>
        <input id="sso-entity-id" value={entityId} onChange={(e) => setEntityId(e.target.value)} spellCheck={false} disabled={unread} />
        <span />
        <div className="row">
          <button type="submit" disabled={save.busy || unread}>
            Save sign-on settings
          </button>
          <button type="button" onClick={tryIt} disabled={test.busy}>
            Test sign-in
          </button>
          <DoneText note={note} />
        </div>
      </form>
      <ErrorText error={save.error} id="sso-save-error" />
      <ErrorText error={test.error} id="sso-test-error" />
      {login && (
        <p className="hint org-address">
          Sign-in request:{" "}
          <span className="mono" id="sso-login-url">
            {login}
          </span>
        </p>
      )}
    </OrgSection>
  );
}

function Scim({ org }: { org: string }) {
  const [events, setEvents] = useState<ScimEvent[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const issue = useAction();
  useEffect(() => {
    void runRead(async () => setEvents(await invoke<ScimEvent[]>("reviewer_scim_list_events", { orgId: org })));
  }, [org, runRead]);
  const newToken = () => {
    setNote(null);
    void issue.run(async () => {
      if (!navigator.clipboard) throw new Error("This window may not write to the clipboard, so no token was made.");
      const r = await invoke<{ orgId: string; token: string }>("reviewer_scim_generate_token", { orgId: org });
      // straight to the clipboard: the token is kept nowhere, not even here
      await navigator.clipboard.writeText(r.token);
      setNote(`A new ${r.token.length}-character token is on the clipboard; paste it into the identity provider now.`);
    });
  };
  return (
    <OrgSection id="scim" title="SCIM provisioning">
      <p className="hint">Each new token is made once and kept nowhere; it goes to the clipboard, not to this page.</p>
      <div className="row">
        <button type="button" onClick={newToken} disabled={issue.busy}>
          Copy a new token
        </button>
        <DoneText note={note} />
      </div>
      <ErrorText error={issue.error} id="scim-token-error" />
      <h4>Provisioning events</h4>
      {read.busy && (
        <p className="hint" role="status">
          reading the events…
        </p>
      )}
      <ErrorText error={read.error} />
      {events && events.length === 0 && (
        <p className="hint" id="scim-events-empty">
          No provisioning events.
        </p>
      )}
      {events && events.length > 0 && (
        <table className="data-table" id="scim-events">
          <TableHead columns={["When", "Action", "User"]} />
          <tbody>
            {events.map((e, i) => (
              <tr key={`${e.occurredAt}-${i}`}>
                <td>{e.occurredAt}</td>
                <td>{e.action}</td>
                <td>{e.userId ?? "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </OrgSection>
  );
}

function Audit({ org }: { org: string }) {
  const [range, setRange] = useState(() => auditWindow(new Date(), 30));
  const [rows, setRows] = useState<AuditRow[] | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const load = useCallback(
    (from: string, to: string) =>
      runRead(async () => setRows(parseAuditLines(await invoke<string>("reviewer_audit_export", { orgId: org, from, to })))),
    [org, runRead],
  );
  useEffect(() => {
    void load(range.from, range.to);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the first read only: later ones are asked for with the form
  }, [load]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void load(range.from, range.to);
  };
  return (
    <OrgSection id="audit" title="Audit log" reading={read.busy && "the audit log"}>
      <form className="row" onSubmit={submit}>
        <label htmlFor="audit-from">From</label>
        <input
          id="audit-from"
          value={range.from}
          onChange={(e) => setRange({ ...range, from: e.target.value })}
          size={22}
          spellCheck={false}
        />
        <label htmlFor="audit-to">to</label>
        <input id="audit-to" value={range.to} onChange={(e) => setRange({ ...range, to: e.target.value })} size={22} spellCheck={false} />
        <button type="submit" disabled={read.busy}>
          Show entries
        </button>
      </form>
      <ErrorText error={read.error} id="audit-error" />
      {rows && rows.length === 0 && !read.busy && (
        <p className="hint" id="audit-empty">
          No entries in this time.
        </p>
      )}
      {rows && rows.length > 0 && (
        <table className="data-table" id="audit-rows">
          <TableHead columns={["#", "Time", "Actor", "Action", "Resource", "Result", "Hash"]} />
          <tbody>
            {rows.map((r) => (
              <tr key={r.seq}>
                <td>{r.seq}</td>
                <td className="mono">{r.ts}</td>
                <td>{r.actor}</td>
                <td>{r.action}</td>
                <td>{r.resource}</td>
                <td>{r.result}</td>
                <td className="mono" title={r.hash}>
                  {r.hash.slice(0, 12)}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </OrgSection>
  );
}

function Residency({ org }: { org: string }) {
  const [region, setRegion] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string>("us");
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const save = useAction();
  // the choice is taken once the region is read: the answer sets it
  const unread = region === null && !read.error;
  useEffect(() => {
    void runRead(async () => {
      const r = await invoke<{ orgId: string; region: string }>("reviewer_residency_get", { orgId: org });
      setRegion(r.region);
      setChosen(r.region);
    });
  }, [org, runRead]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void save.run(async () => {
      const r = await invoke<{ orgId: string; region: string }>("reviewer_residency_set", { orgId: org, region: chosen });
      setRegion(r.region);
      setNote(`Data stays in region ${r.region}.`);
    });
  };
  return (
    <OrgSection id="residency" title="Data residency" reading={read.busy && "the region"}>
      <ErrorText error={read.error} />
      <form className="row" onSubmit={submit}>
        <label htmlFor="residency-region">Region</label>
        <select id="residency-region" value={chosen} onChange={(e) => setChosen(e.target.value)} disabled={unread}>
          {REGIONS.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
        <button type="submit" disabled={save.busy || unread || chosen === region}>
          Set region
        </button>
        {region && <span className="hint" id="residency-current">{`current: ${region}`}</span>}
        <DoneText note={note} />
      </form>
      <ErrorText error={save.error} />
    </OrgSection>
  );
}

function Allowlist({ org }: { org: string }) {
  const [text, setText] = useState("");
  const [saved, setSaved] = useState<string[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const save = useAction();
  // the ranges take typing once they are read: the answer fills them
  const unread = saved === null && !read.error;
  useEffect(() => {
    void runRead(async () => {
      const r = await invoke<{ orgId: string; cidrs: string[] }>("reviewer_ip_allowlist_get", { orgId: org });
      setSaved(r.cidrs);
      setText(r.cidrs.join("\n"));
    });
  }, [org, runRead]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setNote(null);
    void save.run(async () => {
      const r = await invoke<{ orgId: string; cidrs: string[] }>("reviewer_ip_allowlist_set", { orgId: org, cidrs: cidrLines(text) });
      setSaved(r.cidrs);
      setText(r.cidrs.join("\n"));
      setNote(r.cidrs.length ? `Saved ${r.cidrs.length} ${r.cidrs.length === 1 ? "range" : "ranges"}.` : "Saved: no ranges.");
    });
  };
  return (
    <OrgSection id="allowlist" title="IP allow-list" reading={read.busy && "the allow-list"}>
      <ErrorText error={read.error} />
      {saved && saved.length === 0 && (
        <p className="hint" id="allowlist-empty">
          No ranges: every address is allowed.
        </p>
      )}
      <form onSubmit={submit}>
        <label htmlFor="allowlist-cidrs" className="hint">
          Address ranges (CIDR), one a line
        </label>
        <textarea
          id="allowlist-cidrs"
          rows={4}
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder={"10.0.0.0/8\n2001:db8::/32"}
          spellCheck={false}
          disabled={unread}
        />
        <div className="row">
          <button type="submit" disabled={save.busy || unread}>
            Save allow-list
          </button>
          <DoneText note={note} />
        </div>
      </form>
      <ErrorText error={save.error} id="allowlist-error" />
    </OrgSection>
  );
}

function Keys({ org }: { org: string }) {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [history, setHistory] = useState<Rotation[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const rotate = useAction();
  const reload = useCallback(async () => {
    setStatus(await invoke<KeyStatus>("reviewer_key_rotation_status", { orgId: org }));
    setHistory(await invoke<Rotation[]>("reviewer_key_rotation_history", { orgId: org }));
  }, [org]);
  useEffect(() => {
    void runRead(reload);
  }, [reload, runRead]);
  const rotateNow = () => {
    setNote(null);
    void rotate.run(async () => {
      const r = await invoke<{ orgId: string; newVersion: number; rowsRotated: number }>("reviewer_rotate_key", { orgId: org });
      setNote(`Version ${r.newVersion} is active; ${r.rowsRotated} rows re-encrypted.`);
      await reload();
    });
  };
  return (
    <OrgSection id="keys" title="Encryption keys" reading={read.busy && "the keys"}>
      <ErrorText error={read.error} />
      {status && <p id="key-status">{keySummary(status)}</p>}
      <div className="row">
        <button type="button" onClick={rotateNow} disabled={rotate.busy}>
          Rotate key
        </button>
        <DoneText note={note} />
      </div>
      <ErrorText error={rotate.error} />
      {history && history.length === 0 && (
        <p className="hint" id="key-history-empty">
          No rotations yet.
        </p>
      )}
      {history && history.length > 0 && (
        <table className="data-table" id="key-history">
          <TableHead columns={["Rotated", "New version", "Rows re-encrypted"]} />
          <tbody>
            {history.map((h) => (
              <tr key={h.newVersion}>
                <td className="mono">{h.rotatedAt}</td>
                <td>{h.newVersion}</td>
                <td>{h.rowsRotated}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </OrgSection>
  );
}

export default function OrganisationScreen() {
  const org = useOrganisation((s) => s.org);
  return (
    <OrgPage title="Organisation" none="organisation settings">
      <Sso org={org} />
      <Scim org={org} />
      <Audit org={org} />
      <Residency org={org} />
      <Allowlist org={org} />
      <Keys org={org} />
    </OrgPage>
  );
}
