// A tool call's arguments on a card: labelled fields, the texts a call puts
// in place whole in their own boxes, and the whole input under Details.
import { useState } from "react";
import { callArguments } from "./callArguments";
import type { JsonValue } from "../../generated/protocol";

export function CallArgumentsView({ input }: { input: JsonValue | string | undefined }) {
  const args = callArguments(input);
  const [whole, setWhole] = useState(false);
  const fields = args.fields;
  if (args.fields.length === 0 && args.nested.length === 0) return <p className="muted call-args-none">no arguments</p>;
  return (
    <div className="call-args">
      {fields.length > 0 && (
        <dl className="call-args-fields">
          {fields.map((f) => (
            <div key={f.key || f.label} className={f.long ? "long" : ""}>
              <dt>{f.label}</dt>
              <dd>
                {f.long ? (
                  <pre tabIndex={0} role="region" aria-label={f.label}>
                    {f.value}
                  </pre>
                ) : (
                  <code>{f.value}</code>
                )}
              </dd>
            </div>
          ))}
        </dl>
      )}
      {args.nested.length > 0 && <p className="muted call-args-nested">{args.nested.join(", ")}: under Details</p>}
      {args.whole && (
        // a button, not <details>: the card this sits in is often a <details> of its own
        <div className="call-args-details">
          <button type="button" className="call-args-toggle" aria-expanded={whole} onClick={() => setWhole(!whole)}>
            <span aria-hidden="true">{whole ? "▾ " : "▸ "}</span>
            Details
          </button>
          {whole && (
            <pre tabIndex={0} aria-label="The whole input">
              {args.whole}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}
