// The costs screen's charts, drawn by chart.js (loaded with this screen
// only). Each chart is an image with a label for screen readers and the
// same figures in a table beside it.
import { count } from "../../app/words";
import { useEffect, useRef } from "react";
import { BarController, BarElement, CategoryScale, Chart, Legend, LinearScale, Tooltip, type ChartConfiguration } from "chart.js";
import { axisUsd, usd, type DaySeries, type Slice } from "./series";
import { TableHead } from "../../app/TableHead";

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip, Legend);
Chart.defaults.color = "#9a9a9a";
Chart.defaults.borderColor = "#2a2a2a";
Chart.defaults.font.family = "Inter, system-ui, sans-serif";

const PALETTE = ["#7c5cff", "#3ecf8e", "#f5a524", "#4fa3ff", "#f05252", "#c678dd", "#56b6c2", "#e5c07b"];
export const colour = (i: number) => PALETTE[i % PALETTE.length]!;

function useChart(config: ChartConfiguration<"bar">) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const chart = useRef<Chart<"bar"> | null>(null);
  useEffect(() => {
    if (!canvas.current) return;
    chart.current = new Chart(canvas.current, config);
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
    // a new configuration draws the chart anew
  }, [config]);
  return canvas;
}

// each step of the axis told apart from the next
const money = {
  callback: (v: string | number, i: number, ticks: readonly { value: number }[]) => axisUsd(ticks.map((t) => t.value))[i] ?? usd(Number(v)),
};

export function SpendByDay({ series }: { series: DaySeries }) {
  const config = useRefConfig(series, () => ({
    type: "bar",
    data: {
      labels: series.days,
      datasets: series.models.map((m, i) => ({ label: m.label, data: m.costs, backgroundColor: colour(i), borderRadius: 3 })),
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      scales: { x: { stacked: true }, y: { stacked: true, ticks: money } },
      plugins: { legend: { position: "bottom" }, tooltip: { callbacks: { label: (c) => `${c.dataset.label}: ${usd(c.parsed.y)}` } } },
    },
  }));
  const canvas = useChart(config);
  return (
    <figure className="chart" aria-labelledby="chart-day-caption">
      <div className="chart-box">
        <canvas ref={canvas} role="img" aria-label={`Spend per day over ${count(series.days.length, "day")}, split by model`} />
      </div>
      <figcaption id="chart-day-caption">Spend per day</figcaption>
      <details>
        <summary>As a table</summary>
        <table className="data-table" id="day-table">
          <TableHead columns={["Day", "Spend"]} />
          <tbody>
            {series.days.map((d, i) => (
              <tr key={d}>
                <td>{d}</td>
                <td>{usd(series.totals[i]!)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </details>
    </figure>
  );
}

export function SpendBy({ id, title, slices }: { id: string; title: string; slices: Slice[] }) {
  const config = useRefConfig(slices, () => ({
    type: "bar",
    data: {
      labels: slices.map((s) => s.label),
      datasets: [{ label: title, data: slices.map((s) => s.costUsd), backgroundColor: slices.map((_, i) => colour(i)), borderRadius: 3 }],
    },
    options: {
      indexAxis: "y",
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      scales: { x: { ticks: money } },
      plugins: { legend: { display: false }, tooltip: { callbacks: { label: (c) => usd(c.parsed.x) } } },
    },
  }));
  const canvas = useChart(config);
  return (
    <figure className="chart" aria-labelledby={`${id}-caption`}>
      <div className="chart-box small" style={{ height: `${Math.max(90, 34 * slices.length + 30)}px` }}>
        <canvas ref={canvas} role="img" aria-label={`${title}: ${slices.map((s) => `${s.label} ${usd(s.costUsd)}`).join(", ")}`} />
      </div>
      <figcaption id={`${id}-caption`}>{title}</figcaption>
      <table className="data-table" id={`${id}-table`}>
        <thead>
          <tr>
            <th scope="col">{title.replace(/^Spend by /, "").replace(/^\w/, (c) => c.toUpperCase())}</th>
            <th scope="col">Spend</th>
            <th scope="col">Tokens</th>
          </tr>
        </thead>
        <tbody>
          {slices.map((s) => (
            <tr key={s.key}>
              <td>{s.label}</td>
              <td>{usd(s.costUsd)}</td>
              <td>{s.tokens.toLocaleString()}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}

// One configuration per value of `key`: chart.js is redrawn only when the
// figures change, not on every render.
function useRefConfig<K>(key: K, make: () => ChartConfiguration<"bar">): ChartConfiguration<"bar"> {
  const held = useRef<{ key: K; config: ChartConfiguration<"bar"> } | null>(null);
  if (!held.current || held.current.key !== key) held.current = { key, config: make() };
  return held.current.config;
}
