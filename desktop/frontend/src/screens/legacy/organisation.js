// The Organisation and Billing screens of the code reviewer: SSO, SCIM,
// the audit log, data residency, the IP allow-list and keys; the plan,
// checkout, invoices, the billing portal, cancellation and monthly usage.
// Outside texts always go in as text, never as HTML.
import { invoke, listen } from "../../bridge";

const org = { id: "" };

// Opens an address in the user's browser through the shell integration.
function openInBrowser(url) {
  return invoke("plugin:shell|open", { path: url });
}

async function show(out, cmd, args) {
  try {
    const value = await invoke(cmd, args);
    out.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    return value;
  } catch (e) {
    out.textContent = String(e);
    return undefined;
  }
}

function orgField(el) {
  const input = el("input", { id: "org-id", placeholder: "organisation id", size: "30" });
  input.value = org.id;
  input.addEventListener("change", () => { org.id = input.value; });
  return input;
}

export function organisationScreen(el) {
  const orgId = orgField(el);
  const id = () => orgId.value;
  const out = el("pre", { id: "org-answer" });
  const metadataUrl = el("input", { id: "sso-metadata-url", placeholder: "IdP sign-in address", size: "40" });
  const entityId = el("input", { id: "sso-entity-id", placeholder: "entity id", size: "30" });
  const ssoTest = async () => {
    const r = await show(out, "reviewer_sso_test", { orgId: id() });
    if (r && r.loginUrl) openInBrowser(r.loginUrl).catch((e) => { out.textContent = String(e); });
  };
  const from = el("input", { id: "audit-from", placeholder: "from (2026-01-01T00:00:00Z)", size: "26" });
  const to = el("input", { id: "audit-to", placeholder: "to (2026-12-31T23:59:59Z)", size: "26" });
  const region = el("select", { id: "residency-region", "aria-label": "Data residency region" }, ...["us", "eu", "ap", "any"].map((r) => el("option", { value: r }, r)));
  const cidrs = el("textarea", { id: "allowlist-cidrs", rows: "4", cols: "40", placeholder: "one CIDR a line" });
  const loadAllowlist = async () => {
    const r = await show(out, "reviewer_ip_allowlist_get", { orgId: id() });
    if (r) cidrs.value = r.cidrs.join("\n");
  };
  const saveAllowlist = () => show(out, "reviewer_ip_allowlist_set",
    { orgId: id(), cidrs: cidrs.value.split("\n").filter((l) => l.length > 0) });
  return el("section", {}, el("h2", {}, "Organisation"), el("p", {}, orgId),
    el("h3", {}, "Single sign-on"),
    el("p", {}, metadataUrl, entityId,
      el("button", { onclick: () => show(out, "reviewer_sso_set_config", { orgId: id(), metadataUrl: metadataUrl.value, entityId: entityId.value }) }, "Save"),
      el("button", { onclick: () => show(out, "reviewer_sso_get_config", { orgId: id() }) }, "Show"),
      el("button", { id: "sso-test", onclick: ssoTest }, "Test sign-in")),
    el("h3", {}, "SCIM"),
    el("p", {}, el("button", { id: "scim-token", onclick: () => show(out, "reviewer_scim_generate_token", { orgId: id() }) }, "New token"),
      el("button", { onclick: () => show(out, "reviewer_scim_list_events", { orgId: id() }) }, "Events")),
    el("h3", {}, "Audit log"),
    el("p", {}, from, to, el("button", { id: "audit-export", onclick: () => show(out, "reviewer_audit_export", { orgId: id(), from: from.value, to: to.value }) }, "Export")),
    el("h3", {}, "Data residency"),
    el("p", {}, region,
      el("button", { onclick: () => show(out, "reviewer_residency_set", { orgId: id(), region: region.value }) }, "Set"),
      el("button", { onclick: () => show(out, "reviewer_residency_get", { orgId: id() }) }, "Show")),
    el("h3", {}, "IP allow-list"), cidrs, el("br"),
    el("button", { onclick: loadAllowlist }, "Load"), el("button", { id: "allowlist-save", onclick: saveAllowlist }, "Save"),
    el("h3", {}, "Keys"),
    el("p", {}, el("button", { onclick: () => show(out, "reviewer_key_rotation_status", { orgId: id() }) }, "Status"),
      el("button", { id: "key-rotate", onclick: () => show(out, "reviewer_rotate_key", { orgId: id() }) }, "Rotate"),
      el("button", { onclick: () => show(out, "reviewer_key_rotation_history", { orgId: id() }) }, "History")),
    out);
}

// A month's cost per day as bars, scaled to the dearest day.
function usageChart(el, usage) {
  const max = Math.max(1, ...usage.chartSeries.map((d) => d.costUsdCents));
  return el("div", { id: "usage-chart", class: "usage-chart" }, ...usage.chartSeries.map((d) => {
    const bar = el("div", { class: "usage-bar", title: `${d.date}: ${d.costUsdCents} cents, ${d.reviews} reviews` });
    // through the style object: the page's policy refuses style attributes
    bar.style.height = `${Math.max(1, Math.round((d.costUsdCents / max) * 100))}px`;
    return bar;
  }));
}

const billingView = { refresh: null };

export function billingScreen(el) {
  const orgId = orgField(el);
  const id = () => orgId.value;
  const out = el("pre", { id: "billing-answer" });
  const plan = el("p", { id: "billing-plan" });
  const tier = el("select", { id: "billing-tier", "aria-label": "Tier" }, ...["starter", "team", "enterprise"].map((t) => el("option", { value: t }, t)));
  const invoices = el("ul", { id: "billing-invoices" });
  const period = el("input", { id: "usage-period", placeholder: "YYYY-MM", size: "8" });
  const usage = el("div", { id: "usage" });
  const readPlan = async () => {
    try {
      const info = await invoke("reviewer_get_billing_info", { orgId: id() });
      plan.textContent = `plan ${info.plan} (${info.status})${info.stripeCustomerIdPrefix ? `, customer ${info.stripeCustomerIdPrefix}…` : ""}`;
    } catch (e) { plan.textContent = String(e); }
  };
  billingView.refresh = readPlan;
  const checkout = async () => {
    const r = await show(out, "reviewer_start_checkout", { orgId: id(), tier: tier.value });
    if (r && r.checkoutUrl) openInBrowser(r.checkoutUrl).catch((e) => { out.textContent = String(e); });
  };
  const portal = async () => {
    const r = await show(out, "reviewer_create_billing_portal", { orgId: id() });
    if (r && r.portalUrl) openInBrowser(r.portalUrl).catch((e) => { out.textContent = String(e); });
  };
  const listInvoices = async (cursor) => {
    const r = await show(out, "reviewer_list_invoices", cursor ? { orgId: id(), cursor } : { orgId: id() });
    if (!r) return;
    invoices.replaceChildren(...r.invoices.map((i) => el("li", {},
      `${i.id} · ${(i.amountPaidCents / 100).toFixed(2)} · ${i.status} `,
      i.pdfUrl ? el("button", { onclick: () => openInBrowser(i.pdfUrl) }, "PDF") : "no PDF")));
    if (r.hasMore && r.invoices.length > 0)
      invoices.append(el("li", {}, el("button", { onclick: () => listInvoices(r.invoices[r.invoices.length - 1].id) }, "More")));
  };
  const cancel = async () => {
    if (window.confirm("Cancel the subscription at the end of the period?")) {
      await show(out, "reviewer_cancel_subscription", { orgId: id() });
      readPlan();
    }
  };
  const readUsage = async () => {
    const r = await show(out, "reviewer_get_usage", period.value ? { orgId: id(), period: period.value } : { orgId: id() });
    if (!r) return;
    usage.replaceChildren(el("p", {}, `${r.periodStart} to ${r.periodEnd}: ${r.totalReviews} reviews, ` +
      `${r.totalTokensIn} tokens in, ${r.totalTokensOut} out, ${(r.totalCostUsdCents / 100).toFixed(2)} USD`), usageChart(el, r));
  };
  if (org.id) readPlan();
  return el("section", {}, el("h2", {}, "Billing"), el("p", {}, orgId, el("button", { onclick: readPlan }, "Show plan")), plan,
    el("p", {}, tier, el("button", { id: "billing-checkout", onclick: checkout }, "Checkout"),
      el("button", { onclick: portal }, "Billing portal"), el("button", { onclick: cancel }, "Cancel subscription")),
    el("h3", {}, "Invoices"), el("button", { id: "billing-invoices-list", onclick: () => listInvoices() }, "List"), invoices,
    el("h3", {}, "Usage"), el("p", {}, period, el("button", { id: "usage-show", onclick: readUsage }, "Show")), usage, out);
}

// Back from the checkout: the plan is read again from the program. The
// address's query proves nothing, so nothing is taken from it.
listen("deep-link", (urls) => {
  if (Array.isArray(urls) && urls.some((u) => typeof u === "string" && u.startsWith("corvanta://billing-success")) &&
      billingView.refresh) billingView.refresh();
});
