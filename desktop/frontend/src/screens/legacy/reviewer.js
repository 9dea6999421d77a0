// The Reviewer screen: a GitHub pull request reviewed locally, its progress
// by phase, its findings as they arrive and its totals. Findings are model
// output shaped by pull-request content: every text goes in as text.
import { invoke, listen } from "../../bridge";

// Events are kept by review id: the first ones may arrive before the
// command's answer names the review.
const reviews = new Map();
const shown = { id: null, refused: "", redraw: null };

function entry(id) {
  if (!reviews.has(id)) reviews.set(id, { phase: "", findings: [], stats: null, error: "" });
  return reviews.get(id);
}
function on(name, apply) {
  listen(name, (p) => {
    if (!p || typeof p.review_id !== "string") return;
    apply(entry(p.review_id), p);
    if (shown.redraw && p.review_id === shown.id) shown.redraw();
  });
}
on("reviewer:progress", (r, p) => { r.phase = `${p.phase} (${p.files_done}/${p.total_files} files)`; });
on("reviewer:finding", (r, p) => { r.findings.push(p.finding); });
on("reviewer:complete", (r, p) => { r.stats = p.stats; r.phase = "done"; });
on("reviewer:error", (r, p) => { r.error = p.message; r.phase = "failed"; });

export function reviewerScreen(el) {
  const url = el("input", { id: "reviewer-url", placeholder: "https://github.com/owner/repo/pull/1", size: "50" });
  const checkout = el("input", { id: "reviewer-checkout", placeholder: "local checkout folder (optional)", size: "40" });
  const org = el("input", { id: "reviewer-org", placeholder: "organisation (optional)", size: "20" });
  const phase = el("p", { id: "reviewer-phase" });
  const list = el("ol", { id: "reviewer-findings" });
  const totals = el("p", { id: "reviewer-totals" });
  const error = el("pre", { id: "reviewer-error" });
  const draw = () => {
    const review = shown.id ? entry(shown.id) : { phase: "", findings: [], stats: null, error: shown.refused };
    phase.textContent = shown.id ? `review ${shown.id}: ${review.phase}` : "";
    list.replaceChildren(...review.findings.map((f) => el("li", { class: "reviewer-finding", "data-severity": String(f.severity) },
      el("strong", {}, `[${f.severity}] ${f.title}`), " ",
      el("span", { class: "reviewer-where" }, `${f.file_path}:${f.line_start}-${f.line_end}`),
      el("pre", { class: "reviewer-body" }, String(f.body_md)),
      ...(f.suggested_edit ? [el("pre", { class: "reviewer-edit" },
        `lines ${f.suggested_edit.line_range.join("-")}:\n${f.suggested_edit.replacement}`)] : []))));
    const s = review.stats;
    totals.textContent = s ? `${s.total_findings} findings: ${s.critical} critical, ${s.warnings} warnings, ${s.nits} nits` +
      (s.overflow_count ? `, ${s.overflow_count} not shown` : "") : "";
    error.textContent = review.error;
  };
  const run = async () => {
    const args = { prUrl: url.value };
    if (checkout.value) args.localRepoPath = checkout.value;
    if (org.value) args.opts = { org_id: org.value };
    Object.assign(shown, { id: null, refused: "" });
    draw();
    try { shown.id = await invoke("reviewer_run_local", args); }
    catch (e) { shown.refused = String(e); }
    draw();
  };
  shown.redraw = draw;
  draw();
  return el("section", {}, el("h2", {}, "Reviewer"),
    el("p", {}, url, checkout, org, el("button", { id: "reviewer-run", onclick: run }, "Run")),
    phase, list, totals, error);
}

// The findings this window has heard of for a review, or null.
export function reviewFindings(id) {
  return reviews.has(id) ? reviews.get(id).findings : null;
}
