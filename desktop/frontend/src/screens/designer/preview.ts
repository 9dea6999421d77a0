// A design's node tree as a whole HTML document, for a frame with no
// rights (`<iframe sandbox="" srcdoc=...>`). Every text of the design is
// escaped; a prop becomes a CSS declaration only when it is a known property
// with a plain value, written into the document's one <style> as a rule of
// the node's class (the window's policy refuses style attributes, and the
// frame inherits it: that <style> carries the window's style nonce). Images
// and addresses of the design are not loaded.
import { costWords } from "../../app/words";

export interface DesignNode {
  node_type?: unknown;
  props?: unknown;
  classes?: unknown;
  children?: unknown;
}

export interface PreviewInput {
  root: unknown;
  tokens?: unknown;
}

// A model's tree may be as large or as deep as it likes; the preview is not.
export const MAX_PREVIEW_NODES = 2000;
export const MAX_PREVIEW_DEPTH = 40;

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

// the props a node may give as CSS, camelCase as the designs write them
const CSS_PROPS = new Set([
  "display",
  "flexDirection",
  "flex",
  "flexShrink",
  "flexGrow",
  "flexWrap",
  "gap",
  "padding",
  "margin",
  "width",
  "maxWidth",
  "minWidth",
  "height",
  "minHeight",
  "maxHeight",
  "background",
  "backgroundColor",
  "color",
  "fontSize",
  "fontWeight",
  "fontFamily",
  "textAlign",
  "lineHeight",
  "letterSpacing",
  "alignItems",
  "justifyContent",
  "border",
  "borderRadius",
  "boxShadow",
  "opacity",
  "gridTemplateColumns",
]);

// A CSS value that stays one value: no way out of its declaration or rule,
// no comment, escape, at-rule or fetched address.
export function cssValue(value: unknown): string | null {
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value !== "string") return null;
  const v = value.trim();
  if (!v || v.length > 200) return null;
  if (/[;{}<>\\@!\n\r]|\/\*|url\s*\(|image\s*\(|expression\s*\(|import/i.test(v)) return null;
  return v;
}

const kebab = (name: string) => name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" || typeof v === "number" ? String(v) : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function tokenValue(tokens: unknown, group: string, key: unknown): string | null {
  if (!isObject(tokens) || typeof key !== "string") return null;
  const g = tokens[group];
  return isObject(g) ? cssValue(g[key]) : null;
}

// The declarations of one node: its CSS props, its named radius and shadow
// resolved through the design's tokens, and a grid's column count.
function declarations(node: DesignNode, tokens: unknown): string[] {
  const props = isObject(node.props) ? node.props : {};
  const out: string[] = [];
  for (const [name, raw] of Object.entries(props)) {
    if (!CSS_PROPS.has(name)) continue;
    const v = name === "borderRadius" ? (tokenValue(tokens, "borderRadius", raw) ?? cssValue(raw)) : cssValue(raw);
    if (v !== null) out.push(`${kebab(name)}: ${v}`);
  }
  const shadow = tokenValue(tokens, "shadows", props.shadow);
  if (shadow) out.push(`box-shadow: ${shadow}`);
  const classes = list(node.classes).filter((c): c is string => typeof c === "string");
  const cols = classes.map((c) => /^grid-cols-(\d{1,2})$/.exec(c)).find((m) => m)?.[1];
  const columns = typeof props.columns === "number" && props.columns >= 1 && props.columns <= 12 ? props.columns : undefined;
  if (props.display === "grid" || cols || columns) {
    const n = columns ?? (cols ? Math.min(12, Math.max(1, Number(cols))) : undefined);
    if (!("gridTemplateColumns" in props))
      out.push(n ? `grid-template-columns: repeat(${n}, minmax(0, 1fr))` : "grid-template-columns: repeat(auto-fit, minmax(200px, 1fr))");
  }
  return out;
}

const FIELD_TYPES = new Set(["text", "email", "password", "number", "tel", "url", "date", "search"]);

const t = (tag: string, cls: string, text: unknown) => (str(text) ? `<${tag} class="${cls}">${escapeHtml(str(text))}</${tag}>` : "");
const button = (text: unknown, cls = "btn") => (str(text) ? `<button type="button" class="${cls}">${escapeHtml(str(text))}</button>` : "");
const items = (v: unknown, each: (item: unknown) => string) => list(v).map(each).join("");

// The inside of a node by its type; `children` is its children's markup.
function inner(type: string, p: Record<string, unknown>, children: string): [tag: string, html: string] {
  switch (type) {
    case "text":
      return ["p", escapeHtml(str(p.text))];
    case "navbar":
      return [
        "nav",
        t("strong", "brand", p.brand) +
          `<ul class="links">${items(p.links, (l) => t("li", "link", l))}</ul>` +
          button(p.ctaText) +
          children,
      ];
    case "hero":
      return [
        "section",
        t("h1", "headline", p.headline) +
          t("p", "subtext", p.subtext) +
          `<div class="actions">${button(p.ctaText)}${button(p.ctaSecondaryText, "btn btn-secondary")}</div>` +
          children,
      ];
    case "feature_grid":
      return [
        "section",
        items(p.features, (f) =>
          isObject(f) ? `<div class="feature">${t("h3", "title", f.title)}${t("p", "body", f.description)}</div>` : "",
        ) + children,
      ];
    case "footer":
      return [
        "footer",
        t("strong", "brand", p.brand) +
          `<div class="columns">${items(p.columns, (c) => (isObject(c) ? `<div>${t("h4", "title", c.title)}<ul>${items(c.links, (l) => t("li", "link", l))}</ul></div>` : ""))}</div>` +
          t("small", "copyright", p.copyright) +
          children,
      ];
    case "form":
      return [
        "form",
        items(p.fields, (f) => {
          if (!isObject(f)) return "";
          const placeholder = str(f.placeholder) ? ` placeholder="${escapeHtml(str(f.placeholder))}"` : "";
          const control =
            f.type === "textarea"
              ? `<textarea rows="3"${placeholder}></textarea>`
              : `<input type="${FIELD_TYPES.has(str(f.type)) ? str(f.type) : "text"}"${placeholder}>`;
          return `<label class="field"><span>${escapeHtml(str(f.label))}${f.required === true ? " *" : ""}</span>${control}</label>`;
        }) +
          button(p.submitText, "btn btn-submit") +
          children,
      ];
    case "sidebar":
      return [
        "aside",
        `<ul>${items(p.items, (i) => (isObject(i) ? `<li class="${i.active === true ? "active" : ""}">${escapeHtml(str(i.label))}</li>` : ""))}</ul>` +
          children,
      ];
    case "stat":
      return ["div", t("strong", "value", p.value) + t("span", "label", p.label) + children];
    case "avatar":
      return ["div", escapeHtml(str(p.fallback) || "?") + children];
    case "activity_feed":
      return [
        "ul",
        items(p.items, (i) => (isObject(i) ? `<li>${t("span", "text", i.text)}${t("time", "time", i.time)}</li>` : "")) + children,
      ];
    case "map_placeholder":
      return ["div", escapeHtml(str(p.label) || "Map") + children];
    case "card":
      return [
        "div",
        t("span", "tag", p.tag) +
          t("h3", "title", p.title) +
          (str(p.price) ? `<p class="price">${escapeHtml(str(p.price))}${t("span", "period", p.period)}</p>` : "") +
          t("p", "body", p.excerpt) +
          t("p", "body", p.body) +
          (str(p.date) || str(p.author)
            ? `<p class="meta">${escapeHtml([str(p.date), str(p.author)].filter(Boolean).join(" · "))}</p>`
            : "") +
          (list(p.tags).length ? `<ul class="tags">${items(p.tags, (x) => t("li", "tag", x))}</ul>` : "") +
          (list(p.features).length ? `<ul class="features">${items(p.features, (x) => t("li", "feature", x))}</ul>` : "") +
          button(p.ctaText, p.highlighted === true || p.variant === "primary" ? "btn" : "btn btn-secondary") +
          children,
      ];
    default:
      // a container, or a type this preview does not know: its texts and children
      return ["div", ["headline", "title", "text", "label", "subtext"].map((k) => t("p", k, p[k])).join("") + button(p.ctaText) + children];
  }
}

// The base look of each node type; a node's own props come after.
function baseCss(tokens: unknown): string {
  const primary =
    (isObject(tokens) && isObject(tokens.colors) && isObject(tokens.colors.primary) ? cssValue(tokens.colors.primary["600"]) : null) ??
    "#2563eb";
  const font =
    (isObject(tokens) && isObject(tokens.typography) && isObject(tokens.typography.fontFamily)
      ? cssValue(tokens.typography.fontFamily.body)
      : null) ?? "system-ui, sans-serif";
  return [
    `*{box-sizing:border-box}html,body{margin:0;background:#fff;color:#18181b;font:15px/1.5 ${font}}`,
    "p{margin:0 0 .5rem}h1,h3,h4{margin:0 0 .5rem}ul{margin:0;padding:0;list-style:none}",
    `.btn{background:${primary};color:#fff;border:0;border-radius:.5rem;padding:.55rem 1rem;font:inherit;font-weight:600}`,
    `.btn-secondary{background:#fff;color:${primary};border:1px solid ${primary}}`,
    ".t-navbar{display:flex;align-items:center;justify-content:space-between;gap:1.5rem;padding:1rem 1.5rem;border-bottom:1px solid #e4e4e7}",
    ".t-navbar .links{display:flex;gap:1.25rem;color:#52525b;margin-right:auto}.t-navbar .brand{font-size:1.1rem}",
    ".t-hero{display:flex;flex-direction:column;align-items:center;text-align:center;padding:5rem 1.5rem;gap:.75rem}",
    ".t-hero .headline{font-size:2.75rem;line-height:1.1}.t-hero .subtext{color:#71717a;font-size:1.15rem}",
    ".t-hero .actions{display:flex;gap:.75rem}",
    ".t-feature_grid{display:grid;gap:2rem;padding:3rem 1.5rem}.feature .body{color:#71717a}",
    ".t-footer{border-top:1px solid #e4e4e7;padding:2.5rem 1.5rem;display:flex;flex-direction:column;gap:1rem}",
    ".t-footer .columns{display:flex;gap:3rem}.t-footer .link{color:#71717a}.t-footer .copyright{color:#a1a1aa}",
    ".t-form{display:flex;flex-direction:column;gap:1rem}.field{display:flex;flex-direction:column;gap:.3rem;font-weight:500}",
    ".field input,.field textarea{font:inherit;padding:.55rem .7rem;border:1px solid #d4d4d8;border-radius:.5rem;background:#fff}",
    ".btn-submit{align-self:flex-start}",
    ".t-sidebar{width:15rem;border-right:1px solid #e4e4e7;background:#fafafa;padding:1rem .75rem}",
    ".t-sidebar li{padding:.45rem .7rem;border-radius:.4rem;color:#52525b}",
    `.t-sidebar li.active{background:#e4e4e7;color:#18181b;font-weight:600}`,
    ".t-stat{display:flex;flex-direction:column;align-items:center}.t-stat .value{font-size:1.4rem}.t-stat .label{color:#71717a}",
    ".t-avatar{width:6rem;height:6rem;border-radius:50%;background:#e4e4e7;display:flex;align-items:center;justify-content:center;font-size:1.8rem;font-weight:700}",
    ".t-activity_feed{display:flex;flex-direction:column;gap:.6rem}.t-activity_feed li{display:flex;justify-content:space-between;border-bottom:1px solid #f4f4f5;padding:.4rem 0}",
    ".t-activity_feed .time{color:#a1a1aa}",
    ".t-map_placeholder{background:#e4e4e7;color:#71717a;display:flex;align-items:center;justify-content:center;min-height:8rem}",
    ".t-card{background:#fff;border:1px solid #e4e4e7;border-radius:1rem;padding:1.5rem;display:flex;flex-direction:column;gap:.4rem}",
    ".t-card .price{font-size:2rem;font-weight:800}.t-card .period{font-size:1rem;color:#71717a;font-weight:400}",
    ".t-card .features li::before{content:'\\2713  ';color:#16a34a}.t-card .features{margin:.5rem 0 1rem}",
    ".t-card .tags{display:flex;gap:.4rem;flex-wrap:wrap}.tag{font-size:.75rem;color:#52525b;background:#f4f4f5;border-radius:999px;padding:.1rem .5rem;align-self:flex-start}",
    ".t-card .meta{color:#a1a1aa;font-size:.85rem}.t-card .btn{margin-top:auto}",
    ".cut{color:#b91c1c;font-style:italic}",
  ].join("\n");
}

// The document the preview frame shows. `nonce` is the window's style nonce
// (empty where the page has none).
export function designPreviewDocument(design: PreviewInput, nonce: string): string {
  const rules: string[] = [];
  let count = 0;
  let cut = 0;
  const render = (node: unknown, depth: number): string => {
    if (!isObject(node)) return "";
    if (count >= MAX_PREVIEW_NODES || depth > MAX_PREVIEW_DEPTH) {
      cut++;
      return "";
    }
    const n = count++;
    const type = (typeof node.node_type === "string" ? node.node_type : "container").toLowerCase().replace(/[^a-z0-9_-]/g, "");
    const decls = declarations(node, design.tokens);
    if (decls.length) rules.push(`.n${n}{${decls.join(";")}}`);
    const children = list(node.children)
      .map((c) => render(c, depth + 1))
      .join("");
    const [tag, html] = inner(type, isObject(node.props) ? node.props : {}, children);
    return `<${tag} class="n${n} t-${type}">${html}</${tag}>`;
  };
  const body = render(design.root, 0);
  const note = cut
    ? `<p class="cut">${cut} more part${cut === 1 ? "" : "s"} of the design not shown (the preview draws ${MAX_PREVIEW_NODES} nodes, ${MAX_PREVIEW_DEPTH} deep)</p>`
    : "";
  const nonceAttr = nonce ? ` nonce="${escapeHtml(nonce)}"` : "";
  return (
    `<!doctype html><html><head><meta charset="utf-8"><style${nonceAttr}>\n${baseCss(design.tokens)}\n${rules.join("\n")}\n</style></head>` +
    `<body>${body}${note}</body></html>`
  );
}

// The usage records of a design's generations ({operation, model,
// input_tokens, output_tokens, total_tokens, cost_usd, timestamp}), each
// as a line a person reads: "Generated 12/29/2026, 10:00 with claude-x:
// 1,234 tokens, $0.0123". A record of another form is said to be one.
export function usageLines(records: unknown): string[] {
  if (!Array.isArray(records)) return ["The usage came in a form this window cannot read."];
  const OPERATIONS: Record<string, string> = { generate: "Generated", refine: "Refined" };
  return records.map((r: unknown) => {
    if (!r || typeof r !== "object" || Array.isArray(r)) return "A usage record this window cannot read.";
    const o = r as Record<string, unknown>;
    const op = typeof o.operation === "string" ? (OPERATIONS[o.operation] ?? o.operation) : "Used";
    const at =
      typeof o.timestamp === "string" && !Number.isNaN(Date.parse(o.timestamp)) ? ` ${new Date(o.timestamp).toLocaleString()}` : "";
    const model = typeof o.model === "string" && o.model ? ` with ${o.model}` : "";
    const figures = costWords(
      typeof o.cost_usd === "number" ? o.cost_usd : null,
      typeof o.total_tokens === "number" ? o.total_tokens : null,
    );
    return `${op}${at}${model}: ${figures}`;
  });
}
