// What the Billing screen derives from the billing commands' answers:
// amounts, invoice periods, the pages of invoices joined without doubles,
// the usage report's summary, and which return addresses mean "read the
// plan again".
import { count } from "../../app/words";

export interface BillingInfo {
  plan: string;
  status: string;
  stripeCustomerIdPrefix: string | null;
}

export interface Invoice {
  id: string;
  amountPaidCents: number;
  periodStart: number;
  periodEnd: number;
  status: string;
  pdfUrl: string | null;
}

export interface InvoicePage {
  invoices: Invoice[];
  hasMore: boolean;
}

export interface UsageDay {
  date: string;
  costUsdCents: number;
  reviews: number;
}

export interface UsageReport {
  periodStart: string;
  periodEnd: string;
  totalReviews: number;
  totalTokensIn: number;
  totalTokensOut: number;
  totalCostUsdCents: number;
  chartSeries: UsageDay[];
}

// The tiers a checkout is started for.
export const TIERS = ["starter", "team", "enterprise"] as const;

export const amount = (cents: number) => (cents / 100).toFixed(2);

// A UTC day of a time in seconds since 1970.
const day = (seconds: number) => new Date(seconds * 1000).toISOString().slice(0, 10);

export function invoicePeriod(i: Invoice): string {
  if (!i.periodStart && !i.periodEnd) return "—";
  return `${day(i.periodStart)} to ${day(i.periodEnd)}`;
}

// The invoices shown so far followed by a further page's: an invoice
// already shown (a page read twice) keeps its one row.
export function joinInvoices(shown: readonly Invoice[], page: readonly Invoice[]): Invoice[] {
  const seen = new Set(shown.map((i) => i.id));
  return [...shown, ...page.filter((i) => !seen.has(i.id) && (seen.add(i.id), true))];
}

// The id after which the next page starts: the last one shown.
export const nextCursor = (shown: readonly Invoice[]) => shown[shown.length - 1]?.id;

export function usageSummary(u: UsageReport): string {
  return (
    `${u.periodStart} to ${u.periodEnd}: ${u.totalReviews} ${u.totalReviews === 1 ? "review" : "reviews"}, ` +
    `${count(u.totalTokensIn, "token")} in, ${u.totalTokensOut} out, ${amount(u.totalCostUsdCents)} USD`
  );
}

// The days of the report with any activity, in its order.
export const activeDays = (u: UsageReport) => u.chartSeries.filter((d) => d.reviews > 0 || d.costUsdCents > 0);

// True when the program was opened with an address the billing pages send
// the browser back to: the plan may have changed. The address's query
// proves nothing, so nothing is taken from it.
export function isBillingReturn(urls: unknown): boolean {
  return (
    Array.isArray(urls) &&
    urls.some(
      (u) => typeof u === "string" && (u.startsWith("corvanta://billing-success") || u.startsWith("corvanta://billing-portal-return")),
    )
  );
}
