// A tool call's arguments on a card: labelled fields, the texts a call puts
// in place whole in their own boxes, and the whole input under Details.
import { callArguments } from "./callArguments";
import type { JsonValue } from "../../generated/protocol";

export function CallArgumentsView({ input, omit = [] }: { input: JsonValue | string | undefined; omit?: readonly string[] }) {
  const args = callArguments(input);
  const fields = args.fields.filter((f) => !omit.includes(f.key));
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
        <details className="call-args-details">
          <summary>Details</summary>
          <pre tabIndex={0}>{args.whole}</pre>
        </details>
      )}
    </div>
  );
}
