// A pull request reviewed on this machine: its address, an optional local
// checkout, the review's progress, findings and totals as they arrive.
import { useId, useState } from "react";
import { invoke } from "../../bridge";
import { ErrorText, useAction } from "../../app/errors";
import { Findings } from "./Findings";
import { progressText, totalsText } from "./reviews";
import { useReviewer } from "./store";

export function RunTab() {
  const [url, setUrl] = useState("");
  const [checkout, setCheckout] = useState("");
  const org = useReviewer((s) => s.org);
  const shown = useReviewer((s) => s.shown);
  const review = useReviewer((s) => (s.shown ? s.reviews[s.shown] : undefined));
  const setShown = useReviewer((s) => s.setShown);
  const action = useAction();
  const checkoutId = useId();
  const run = () =>
    action.run(async () => {
      setShown(null);
      const args: Record<string, unknown> = { prUrl: url.trim() };
      if (checkout.trim()) args.localRepoPath = checkout.trim();
      if (org.trim() && org.trim() !== "local") args.opts = { org_id: org.trim() };
      setShown(await invoke<string>("reviewer_run_local", args));
    });
  return (
    <div>
      <form
        className="card"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <div className="row">
          <label htmlFor="reviewer-url">Pull request</label>
          <input
            id="reviewer-url"
            className="grow"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            placeholder="https://github.com/owner/repo/pull/1"
            spellCheck={false}
          />
        </div>
        <div className="row">
          <label htmlFor={checkoutId}>Local checkout</label>
          <input
            id={checkoutId}
            className="grow"
            value={checkout}
            onChange={(e) => setCheckout(e.target.value)}
            placeholder="optional: the repository's folder, for its rules"
            spellCheck={false}
          />
          <button type="submit" id="reviewer-run" className="primary" disabled={action.busy || !url.trim()}>
            Review
          </button>
        </div>
        <ErrorText error={action.error} />
      </form>
      {shown && (
        <div className="reviewer-run" aria-live="polite">
          <p className="reviewer-progress" role="status">
            <span className={`badge ${review?.state === "done" ? "badge-ok" : "badge-warn"}`}>
              {review ? progressText(review) : "Starting"}
            </span>{" "}
            <span className="hint">review {shown}</span>
          </p>
          {review?.error && <ErrorText error={review.error} />}
          {review?.stats && (
            <p className="reviewer-totals" id="reviewer-totals">
              {totalsText(review.stats)}
            </p>
          )}
          {review && (review.findings.length > 0 || review.state === "done") && <Findings reviewId={shown} findings={review.findings} />}
        </div>
      )}
    </div>
  );
}
