// The Jobs screen: an organisation's review jobs a page at a time, one job
// with its findings, and what can be done with the chosen findings: post
// them to the pull request, apply their suggested fixes, ask about one,
// accept or dismiss them with a comment. Every text that comes from a job,
// a finding, GitHub or the model goes in as text.
import { invoke } from "../../bridge";
import { reviewFindings } from "./reviewer.js";

const jobsState = { org: "local", limit: 20, offset: 0, jobs: [], job: null, chosen: new Set(), answer: "" };

const money = (n) => (typeof n === "number" ? `$${n.toFixed(4)}` : "-");

export function jobsScreen(el) {
  const org = el("input", { id: "jobs-org", placeholder: "organisation", size: "20" });
  org.value = jobsState.org;
  const limit = el("input", { id: "jobs-limit", "aria-label": "How many jobs", type: "number", min: "1", size: "4" });
  limit.value = String(jobsState.limit);
  const page = el("span", { id: "jobs-page" });
  const list = el("tbody", { id: "jobs-list" });
  const detail = el("div", { id: "jobs-detail" });
  const out = el("pre", { id: "jobs-answer" }, jobsState.answer);
  const question = el("input", { id: "jobs-question", placeholder: "question about the chosen finding", size: "50" });
  const comment = el("input", { id: "jobs-comment", placeholder: "comment (optional)", size: "40" });

  const say = (text) => { jobsState.answer = text; out.textContent = text; };
  const chosen = () => [...jobsState.chosen];

  const drawList = () => {
    page.textContent = `jobs ${jobsState.offset + 1}-${jobsState.offset + jobsState.jobs.length}`;
    list.replaceChildren(...jobsState.jobs.map((j) => el("tr", { class: "jobs-row", "data-job-id": String(j.id) },
      el("td", {}, `${j.repoFullName}#${j.prNumber}`), el("td", { class: "jobs-status" }, String(j.status)),
      el("td", {}, String(j.createdAt)), el("td", {}, money(j.costUsd)),
      el("td", {}, el("button", { class: "jobs-open", onclick: () => open(j.id) }, "open"),
        el("button", { class: "jobs-cancel", onclick: () => cancel(j.id) }, "cancel")))));
  };
  const drawJob = () => {
    const j = jobsState.job;
    if (!j) { detail.replaceChildren(); return; }
    const findings = reviewFindings(j.id);
    const rows = (findings || []).map((f) => {
      const box = el("input", { type: "checkbox", class: "jobs-choose", "data-finding-id": String(f.id) });
      box.checked = jobsState.chosen.has(f.id);
      box.addEventListener("change", () => {
        if (box.checked) jobsState.chosen.add(f.id); else jobsState.chosen.delete(f.id);
      });
      return el("li", { class: "jobs-finding", "data-severity": String(f.severity) },
        el("label", {}, box, el("strong", {}, `[${f.severity}] ${f.title}`)), " ",
        el("span", {}, `${f.file_path}:${f.line_start}-${f.line_end}`),
        el("pre", { class: "jobs-finding-body" }, String(f.body_md)));
    });
    detail.replaceChildren(
      el("h3", { id: "jobs-title" }, `${j.repoFullName}#${j.prNumber} · ${j.status}`),
      el("p", { id: "jobs-facts" }, `head ${j.prHeadSha} · ${j.mode} · started ${j.startedAt ?? "-"} · finished ` +
        `${j.finishedAt ?? "-"} · ${money(j.costUsd)} · ${j.tokensIn} tokens in, ${j.tokensOut} out` +
        (j.errorCode ? ` · ${j.errorCode}: ${j.errorMessage ?? ""}` : "")),
      findings ? el("ol", { id: "jobs-findings" }, ...rows)
        : el("p", { class: "status" }, "This window has not seen this review's findings: they arrive while a review runs here."));
  };

  const refresh = async () => {
    jobsState.org = org.value;
    jobsState.limit = Math.max(1, Math.trunc(Number(limit.value)) || 20);
    try {
      jobsState.jobs = await invoke("reviewer_list_cloud_jobs",
        { orgId: jobsState.org, limit: jobsState.limit, offset: jobsState.offset });
      drawList();
    } catch (e) { say(String(e)); }
  };
  const turn = (by) => { jobsState.offset = Math.max(0, jobsState.offset + by * jobsState.limit); refresh(); };
  const open = async (id) => {
    try {
      const job = await invoke("reviewer_get_cloud_job", { id, orgId: jobsState.org });
      if (!jobsState.job || jobsState.job.id !== job.id) jobsState.chosen.clear();
      jobsState.job = job;
      drawJob();
    } catch (e) { say(String(e)); }
  };
  const cancel = async (id) => {
    try {
      const r = await invoke("reviewer_cancel_cloud_job", { id, orgId: jobsState.org });
      say(`${r.jobId}: ${r.status}`);
      await refresh();
      if (jobsState.job && jobsState.job.id === id) await open(id);
    } catch (e) { say(String(e)); }
  };

  // the buttons on the chosen findings, each one command
  const withChosen = (run) => async () => {
    if (!jobsState.job || jobsState.chosen.size === 0) { say("choose findings first"); return; }
    try { say(await run(chosen())); } catch (e) { say(String(e)); }
  };
  const postChosen = withChosen(async (ids) => {
    const r = await invoke("reviewer_post_findings", { reviewId: jobsState.job.id, findingIds: ids });
    return [`posted ${r.posted}`, ...r.failed.map(([id, why]) => `failed ${id}: ${why}`)].join("\n");
  });
  const applyChosen = withChosen(async (ids) => {
    const r = await invoke("reviewer_apply_fixes", { findingIds: ids });
    return [`branch ${r.branch}`, `applied: ${(r.applied || []).join(", ")}`, `failed: ${(r.failed || []).join(", ")}`].join("\n");
  });
  const askChosen = withChosen(async (ids) => {
    if (ids.length !== 1) return "choose one finding to ask about";
    const r = await invoke("reviewer_chat_ask", { findingId: ids[0], question: question.value });
    return String(r.answer);
  });
  const feedback = (polarity) => withChosen(async (ids) => {
    const lines = [];
    for (const id of ids) {
      try {
        await invoke("reviewer_record_feedback", { findingId: id, polarity, comment: comment.value || null });
        lines.push(`${polarity} ${id}: recorded`);
      } catch (e) { lines.push(`${polarity} ${id}: ${e}`); }
    }
    return lines.join("\n");
  });

  drawList();
  drawJob();
  return el("section", {}, el("h2", {}, "Jobs"),
    el("p", {}, org, limit, el("button", { id: "jobs-refresh", onclick: () => { jobsState.offset = 0; refresh(); } }, "List"),
      el("button", { id: "jobs-previous", onclick: () => turn(-1) }, "Previous"),
      el("button", { id: "jobs-next", onclick: () => turn(1) }, "Next"), " ", page),
    el("table", {}, el("thead", {}, el("tr", {}, ...["pull request", "status", "created", "cost", ""].map((h) => el("th", {}, h)))), list),
    detail,
    el("p", {}, el("button", { id: "jobs-post", onclick: postChosen }, "Post"),
      el("button", { id: "jobs-apply", onclick: applyChosen }, "Apply fixes")),
    el("p", {}, question, el("button", { id: "jobs-ask", onclick: askChosen }, "Ask")),
    el("p", {}, comment, el("button", { id: "jobs-accept", onclick: feedback("accept") }, "Accept"),
      el("button", { id: "jobs-dismiss", onclick: feedback("dismiss") }, "Dismiss")),
    out);
}
