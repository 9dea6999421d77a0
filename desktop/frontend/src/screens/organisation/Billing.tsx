// The organisation's billing through the reviewer's billing commands: the
// plan and its state, a checkout for a tier, the billing portal and the
// cancellation (both pages of the payment service, opened in the browser),
// the invoices a page at a time with their PDFs, and a month's usage drawn
// by chart.js (loaded with this screen only) with its days in a table. The
// plan is read again when the payment pages send the browser back.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { enumWords } from "../../app/words";
import { BarController, BarElement, CategoryScale, Chart, LinearScale, Tooltip } from "chart.js";
import { invoke, listen } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { TableHead } from "../../app/TableHead";
import {
  TIERS,
  activeDays,
  amount,
  invoicePeriod,
  isBillingReturn,
  joinInvoices,
  nextCursor,
  usageSummary,
  type BillingInfo,
  type Invoice,
  type InvoicePage,
  type UsageReport,
} from "./billing";
import { OrgPage, OrgSection } from "./Section";
import { openInBrowser, useOrganisation } from "./store";
import "./organisation.css";

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip);

function Plan({ org }: { org: string }) {
  const [info, setInfo] = useState<BillingInfo | null>(null);
  const [tier, setTier] = useState<string>(TIERS[0]);
  const [confirming, setConfirming] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const act = useAction();
  const reload = useCallback(
    () => runRead(async () => setInfo(await invoke<BillingInfo>("reviewer_get_billing_info", { orgId: org }))),
    [org, runRead],
  );
  useEffect(() => {
    void reload();
    return listen("deep-link", (urls) => {
      if (isBillingReturn(urls)) void reload();
    });
  }, [reload]);
  const open = (what: string, get: () => Promise<string>) => {
    setNote(null);
    void act.run(async () => {
      await openInBrowser(await get());
      setNote(`${what} opened in the browser.`);
    });
  };
  const checkout = () =>
    open(
      "The checkout",
      async () => (await invoke<{ checkoutUrl: string; plan: string }>("reviewer_start_checkout", { orgId: org, tier })).checkoutUrl,
    );
  const portal = () =>
    open(
      "The billing portal",
      async () => (await invoke<{ portalUrl: string }>("reviewer_create_billing_portal", { orgId: org })).portalUrl,
    );
  const cancel = () => {
    setConfirming(false);
    setNote(null);
    void act.run(async () => {
      await invoke<{ canceled: boolean }>("reviewer_cancel_subscription", { orgId: org });
      setNote("The subscription ends with the paid period.");
      await reload();
    });
  };
  return (
    <OrgSection
      id="plan"
      title="Plan"
      reading={read.busy && !info && "the plan"}
      action={
        <button type="button" onClick={() => void reload()} disabled={read.busy}>
          Read again
        </button>
      }
    >
      <ErrorText error={read.error} id="plan-error" />
      {info && (
        <p id="billing-plan" className="row">
          <strong className="plan-name">{info.plan}</strong>
          <span className={`badge ${info.status === "active" ? "badge-ok" : "badge-warn"}`}>{info.status}</span>
          {info.stripeCustomerIdPrefix && <span className="hint">{`customer ${info.stripeCustomerIdPrefix}…`}</span>}
        </p>
      )}
      <div className="row">
        <label htmlFor="billing-tier">Tier</label>
        <select id="billing-tier" value={tier} onChange={(e) => setTier(e.target.value)}>
          {TIERS.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
        <button type="button" onClick={checkout} disabled={act.busy}>
          Start checkout
        </button>
        <button type="button" onClick={portal} disabled={act.busy}>
          Open billing portal
        </button>
        {!confirming ? (
          <button type="button" className="danger" onClick={() => setConfirming(true)} disabled={act.busy}>
            Cancel subscription
          </button>
        ) : (
          <span className="row org-confirm" role="group" aria-label="Cancel the subscription">
            <span>End the subscription with the paid period?</span>
            <button type="button" className="danger" onClick={cancel}>
              Yes, cancel it
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </span>
        )}
      </div>
      <DoneText note={note} />
      <ErrorText error={act.error} id="billing-action-error" />
    </OrgSection>
  );
}

function Invoices({ org }: { org: string }) {
  const [shown, setShown] = useState<Invoice[] | null>(null);
  const [more, setMore] = useState(false);
  const list = useAction();
  // the action's run is the same function at every render
  const runList = list.run;
  const pdf = useAction();
  const page = useCallback(
    (after?: string) =>
      runList(async () => {
        const r = await invoke<InvoicePage>("reviewer_list_invoices", after ? { orgId: org, cursor: after } : { orgId: org });
        setShown((before) => (after ? joinInvoices(before ?? [], r.invoices) : r.invoices));
        setMore(r.hasMore && r.invoices.length > 0);
      }),
    [org, runList],
  );
  useEffect(() => {
    void page();
  }, [page]);
  const openPdf = (id: string) =>
    void pdf.run(async () => {
      await openInBrowser(await invoke<string>("reviewer_download_invoice", { orgId: org, invoiceId: id }));
    });
  return (
    <OrgSection
      id="invoices"
      title="Invoices"
      reading={list.busy && !shown && "the invoices"}
      action={
        <button type="button" onClick={() => void page()} disabled={list.busy}>
          Read again
        </button>
      }
    >
      {shown && shown.length === 0 && (
        <p className="hint" id="invoices-empty">
          No invoices.
        </p>
      )}
      {shown && shown.length > 0 && (
        <table className="data-table" id="billing-invoices">
          <TableHead columns={["Invoice", "Period", "Paid", "Status"]} hidden="PDF" />
          <tbody>
            {shown.map((i) => (
              <tr key={i.id} className="invoice-row">
                <td className="mono">{i.id}</td>
                <td>{invoicePeriod(i)}</td>
                <td>{amount(i.amountPaidCents)}</td>
                <td>{enumWords(i.status)}</td>
                <td>
                  {i.pdfUrl ? (
                    <button type="button" onClick={() => openPdf(i.id)} disabled={pdf.busy} aria-label={`PDF of ${i.id}`}>
                      PDF
                    </button>
                  ) : (
                    <span className="hint">no PDF</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {more && shown && (
        <button type="button" onClick={() => void page(nextCursor(shown))} disabled={list.busy}>
          More invoices
        </button>
      )}
      <ErrorText error={list.error} id="invoices-error" />
      <ErrorText error={pdf.error} id="invoice-pdf-error" />
    </OrgSection>
  );
}

function UsageChart({ usage }: { usage: UsageReport }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current) return;
    const chart = new Chart(canvas.current, {
      type: "bar",
      data: {
        labels: usage.chartSeries.map((d) => d.date.slice(5)),
        datasets: [{ label: "USD", data: usage.chartSeries.map((d) => d.costUsdCents / 100), backgroundColor: "#7c5cff", borderRadius: 3 }],
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        color: "#9a9a9a",
        scales: {
          x: { ticks: { color: "#9a9a9a" }, grid: { color: "#2a2a2a" } },
          y: { ticks: { color: "#9a9a9a", callback: (v) => Number(v).toFixed(2) }, grid: { color: "#2a2a2a" } },
        },
        plugins: {
          tooltip: {
            callbacks: {
              title: (items) => usage.chartSeries[items[0]?.dataIndex ?? 0]?.date ?? "",
              label: (c) => `${Number(c.parsed.y).toFixed(2)} USD, ${usage.chartSeries[c.dataIndex]?.reviews ?? 0} reviews`,
            },
          },
        },
      },
    });
    return () => {
      chart.destroy();
    };
  }, [usage]);
  return (
    <div className="usage-chart">
      <canvas ref={canvas} role="img" aria-label={`Cost per day, ${usageSummary(usage)}`} />
    </div>
  );
}

function Usage({ org }: { org: string }) {
  const [period, setPeriod] = useState("");
  const [usage, setUsage] = useState<UsageReport | null>(null);
  const read = useAction();
  // the action's run is the same function at every render
  const runRead = read.run;
  const load = useCallback(
    (month: string) =>
      runRead(async () =>
        setUsage(await invoke<UsageReport>("reviewer_get_usage", month ? { orgId: org, period: month } : { orgId: org })),
      ),
    [org, runRead],
  );
  useEffect(() => {
    void load("");
  }, [load]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void load(period.trim());
  };
  const days = usage ? activeDays(usage) : [];
  return (
    <OrgSection id="usage" title="Usage" reading={read.busy && !usage && "the usage"}>
      <form className="row" onSubmit={submit}>
        <label htmlFor="usage-period">Month</label>
        <input
          id="usage-period"
          value={period}
          onChange={(e) => setPeriod(e.target.value)}
          placeholder="YYYY-MM (this month)"
          size={18}
          spellCheck={false}
        />
        <button type="submit" disabled={read.busy}>
          Show usage
        </button>
      </form>
      <ErrorText error={read.error} id="usage-error" />
      {usage && (
        <>
          <p id="usage-summary">{usageSummary(usage)}</p>
          <UsageChart usage={usage} />
          {days.length === 0 ? (
            <p className="hint" id="usage-empty">
              No reviews in this month.
            </p>
          ) : (
            <table className="data-table" id="usage-days">
              <TableHead columns={["Day", "Reviews", "Cost (USD)"]} />
              <tbody>
                {days.map((d) => (
                  <tr key={d.date}>
                    <td>{d.date}</td>
                    <td>{d.reviews}</td>
                    <td>{amount(d.costUsdCents)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </OrgSection>
  );
}

export default function BillingScreen() {
  const org = useOrganisation((s) => s.org);
  return (
    <OrgPage title="Billing" className="billing" none="plan, invoices or usage">
      <Plan org={org} />
      <Invoices org={org} />
      <Usage org={org} />
    </OrgPage>
  );
}
