import { describe, expect, it } from "vitest";
import { activeDays, amount, invoicePeriod, isBillingReturn, joinInvoices, nextCursor, usageSummary, type Invoice } from "./billing";

const inv = (id: string, cents = 100): Invoice => ({
  id,
  amountPaidCents: cents,
  periodStart: 1706745600,
  periodEnd: 1709164800,
  status: "paid",
  pdfUrl: null,
});

describe("invoices", () => {
  it("joins a further page after the shown ones, an invoice read twice keeping one row", () => {
    const first = [inv("in_1"), inv("in_2")];
    const joined = joinInvoices(first, [inv("in_2"), inv("in_3"), inv("in_3")]);
    expect(joined.map((i) => i.id)).toEqual(["in_1", "in_2", "in_3"]);
    expect(nextCursor(joined)).toBe("in_3");
    expect(nextCursor([])).toBeUndefined();
  });

  it("shows amounts in the currency's units and periods as UTC days", () => {
    expect(amount(1250)).toBe("12.50");
    expect(amount(5)).toBe("0.05");
    expect(invoicePeriod(inv("in_1"))).toBe("2024-02-01 to 2024-02-29");
    expect(invoicePeriod({ ...inv("in_1"), periodStart: 0, periodEnd: 0 })).toBe("—");
  });
});

describe("usage", () => {
  const report = {
    periodStart: "2024-02-01",
    periodEnd: "2024-02-29",
    totalReviews: 2,
    totalTokensIn: 150,
    totalTokensOut: 15,
    totalCostUsdCents: 60,
    chartSeries: [
      { date: "2024-02-01", costUsdCents: 40, reviews: 1 },
      { date: "2024-02-02", costUsdCents: 0, reviews: 0 },
      { date: "2024-02-29", costUsdCents: 20, reviews: 1 },
    ],
  };
  it("says the month's totals and keeps the days with activity in order", () => {
    expect(usageSummary(report)).toBe("2024-02-01 to 2024-02-29: 2 reviews, 150 tokens in, 15 out, 0.60 USD");
    expect(usageSummary({ ...report, totalReviews: 1 })).toMatch(/: 1 review, /);
    expect(activeDays(report).map((d) => d.date)).toEqual(["2024-02-01", "2024-02-29"]);
  });
});

describe("return addresses", () => {
  it.each([
    [["corvanta://billing-success?org_id=acme&tier=team"], true],
    [["corvanta://billing-portal-return"], true],
    [["corvanta://billing-cancel"], false],
    [["https://corvanta://billing-success"], false],
    ["corvanta://billing-success", false],
    [[7, null], false],
  ])("%o -> %s", (urls, reads) => {
    expect(isBillingReturn(urls)).toBe(reads);
  });
});
