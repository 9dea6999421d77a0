// The page designer: designs kept in a project folder (the selected
// project's, or another), generated from a prompt or a template, refined,
// their tokens edited, exported and saved. The open design is shown as a
// rendered page in a frame with no rights, and as its node tree. Every text
// of a design is shown as text.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { DoneText, ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { useProjects } from "../../projects/store";
import { designPreviewDocument, usageLines, type DesignNode } from "./preview";
import { pageStyleNonce } from "../../app/styleNonce";
import "./designer.css";

interface Template {
  name: string;
  description: string;
}
interface DesignSummary {
  id: string;
  name: string;
  viewport: string;
  created_at: string;
  updated_at: string;
}
// what generate, refine, a template and the JSON export answer, as one shape
interface Design {
  id: string;
  name: string;
  viewport: string;
  root: unknown;
  tokens: unknown;
}
interface Answered {
  design_id?: string;
  id?: string;
  name?: string;
  viewport?: string;
  root: unknown;
  tokens: unknown;
}

const FORMATS = ["react", "html", "json", "tokens"] as const;
const asDesign = (d: Answered): Design => ({
  id: d.design_id ?? d.id ?? "",
  name: d.name ?? "",
  viewport: d.viewport ?? "desktop",
  root: d.root,
  tokens: d.tokens,
});

// the open design and the folder, kept across screen switches
let kept: { folder: string; design: Design | null } = { folder: "", design: null };

export default function DesignerScreen(): ReactNode {
  const projectId = useApp((s) => s.projectId);
  const projectPath = useProjects((s) => s.projects.find((p) => p.id === projectId)?.path ?? "");
  const [folder, setFolder] = useState(kept.folder || projectPath);
  const [design, setDesign] = useState<Design | null>(kept.design);
  const [designs, setDesigns] = useState<DesignSummary[] | null>(null);
  const [templates, setTemplates] = useState<Template[]>([]);
  const [prompt, setPrompt] = useState("");
  const [template, setTemplate] = useState("");
  const [token, setToken] = useState("");
  const [feedback, setFeedback] = useState("");
  const [tokens, setTokens] = useState(design ? JSON.stringify(design.tokens, null, 2) : "");
  const [format, setFormat] = useState<(typeof FORMATS)[number]>("react");
  const [output, setOutput] = useState<string | null>(null);
  const [usageShown, setUsage] = useState<string[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const listing = useAction();
  // the action's run is the same function at every render
  const runListing = listing.run;
  const making = useAction();
  const working = useAction();

  useEffect(() => {
    kept = { folder, design };
  }, [folder, design]);
  useEffect(() => {
    if (!folder && projectPath) setFolder(projectPath);
  }, [folder, projectPath]);
  useEffect(() => {
    void runListing(async () => setTemplates(await invoke<Template[]>("designer_list_templates")));
  }, [runListing]);

  const show = (d: Design) => {
    setDesign(d);
    setTokens(JSON.stringify(d.tokens, null, 2));
    setOutput(null);
  };
  const refresh = useCallback(
    () => runListing(async () => setDesigns(await invoke<DesignSummary[]>("designer_list_designs", { projectPath: folder }))),
    [runListing, folder],
  );
  const request = (extra: Record<string, unknown>) => ({ project_path: folder, ...extra });
  const exported = async (id: string, f: string) =>
    (await invoke<{ code: string }>("designer_export", { request: request({ design_id: id, format: f }) })).code;

  const open = (id: string) => working.run(async () => show(asDesign(JSON.parse(await exported(id, "json")) as Answered)));
  const remove = (d: DesignSummary) =>
    working.run(async () => {
      await invoke("designer_delete", { designId: d.id, projectPath: folder });
      if (design?.id === d.id) setDesign(null);
      setNote(`${d.name || d.id} deleted.`);
      await refresh();
    });
  const generate = () =>
    making.run(async () => {
      setNote(null);
      show(
        asDesign(
          await invoke<Answered>("designer_generate", {
            request: request({ prompt, viewport: "desktop", template: template || null, auth_token: token || null }),
          }),
        ),
      );
      await refresh();
    });
  const fromTemplate = () =>
    making.run(async () => {
      setNote(null);
      show(asDesign(await invoke<Answered>("designer_load_template", { projectPath: folder, templateId: template })));
      await refresh();
    });
  const refine = () =>
    making.run(async () => {
      if (!design) return;
      show(
        asDesign(
          await invoke<Answered>("designer_refine", { request: request({ design_id: design.id, feedback, auth_token: token || null }) }),
        ),
      );
    });
  const saveTokens = () =>
    working.run(async () => {
      if (!design) return;
      let parsed: unknown;
      try {
        parsed = JSON.parse(tokens);
      } catch (e) {
        throw new Error(`The tokens are not JSON: ${e instanceof Error ? e.message : String(e)}`);
      }
      await invoke("designer_set_tokens", { request: request({ design_id: design.id, tokens: parsed }) });
      setDesign({ ...design, tokens: parsed });
      setNote("Tokens saved.");
    });
  const exportCode = () => working.run(async () => design && setOutput(await exported(design.id, format)));
  const saveToProject = () =>
    working.run(async () => {
      if (!design) return;
      const code = await exported(design.id, format);
      const path = await invoke<string>("designer_save_to_project", {
        request: { projectPath: folder, designId: design.id, format, code },
      });
      setNote(`Saved to ${path}.`);
    });
  const usage = () =>
    working.run(async () =>
      setUsage(usageLines(await invoke("designer_get_usage", { projectPath: folder, designId: design?.id ?? null }))),
    );

  return (
    <section className="page designer">
      <h2>Designer</h2>
      <form
        className="card"
        onSubmit={(e) => {
          e.preventDefault();
          void refresh();
        }}
      >
        <div className="row">
          <label htmlFor="designer-project">Project folder</label>
          <input
            id="designer-project"
            className="grow"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            placeholder="/absolute/project/folder"
            spellCheck={false}
          />
          <button type="submit" disabled={!folder.trim()}>
            List designs
          </button>
        </div>
        <ErrorText error={listing.error} />
        {designs && designs.length === 0 && <p className="hint">No designs in this folder yet.</p>}
        {designs && designs.length > 0 && (
          <ul className="designer-list" id="designer-list" aria-label="Designs">
            {designs.map((d) => (
              <li key={d.id} className="row" aria-current={design?.id === d.id ? "true" : undefined}>
                <button type="button" className="designer-open" onClick={() => void open(d.id)}>
                  {d.name || "(unnamed)"}
                </button>
                <span className="hint">
                  {d.viewport} · {d.updated_at}
                </span>
                <button type="button" onClick={() => void remove(d)} aria-label={`Delete ${d.name || d.id}`}>
                  Delete
                </button>
              </li>
            ))}
          </ul>
        )}
      </form>

      <form
        className="card"
        onSubmit={(e) => {
          e.preventDefault();
          void generate();
        }}
        aria-label="New design"
      >
        <div className="row">
          <label htmlFor="designer-prompt">Describe the page</label>
          <input id="designer-prompt" className="grow" value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        </div>
        <div className="row">
          <label htmlFor="designer-template">Template</label>
          <select id="designer-template" value={template} onChange={(e) => setTemplate(e.target.value)}>
            <option value="">(no template)</option>
            {templates.map((t) => (
              <option key={t.name} value={t.name} title={t.description}>
                {t.name}
              </option>
            ))}
          </select>
          <label htmlFor="designer-token">Gateway token</label>
          <input
            id="designer-token"
            type="password"
            value={token}
            onChange={(e) => setToken(e.target.value)}
            placeholder="optional"
            autoComplete="off"
          />
          <button type="submit" id="designer-generate" className="primary" disabled={making.busy || !folder.trim()}>
            Generate
          </button>
          <button type="button" onClick={() => void fromTemplate()} disabled={making.busy || !template || !folder.trim()}>
            Start from template
          </button>
        </div>
        <ErrorText error={making.error} id="designer-error" />
      </form>

      {design && (
        <>
          <div className="card">
            <div className="card-head">
              <h3 id="designer-name">{design.name || "(unnamed)"}</h3>
              <span className="hint">{design.viewport}</span>
            </div>
            <Preview design={design} />
            <form
              className="row designer-refine"
              onSubmit={(e) => {
                e.preventDefault();
                void refine();
              }}
            >
              <label htmlFor="designer-feedback">What to change</label>
              <input id="designer-feedback" className="grow" value={feedback} onChange={(e) => setFeedback(e.target.value)} />
              <button type="submit" disabled={making.busy || !feedback.trim()}>
                Refine
              </button>
            </form>
          </div>
          <div className="designer-columns">
            <div className="card">
              <h3>Structure</h3>
              <div id="designer-tree" className="design-tree">
                <TreeNode node={design.root} />
              </div>
            </div>
            <div className="card">
              <h3 id="designer-tokens-title">Tokens</h3>
              <textarea
                id="designer-tokens"
                aria-labelledby="designer-tokens-title"
                className="designer-code"
                rows={12}
                value={tokens}
                spellCheck={false}
                onChange={(e) => setTokens(e.target.value)}
              />
              <button type="button" onClick={() => void saveTokens()} disabled={working.busy}>
                Save tokens
              </button>
            </div>
          </div>
          <div className="card">
            <div className="row">
              <label htmlFor="designer-format">Output format</label>
              <select id="designer-format" value={format} onChange={(e) => setFormat(e.target.value as (typeof FORMATS)[number])}>
                {FORMATS.map((f) => (
                  <option key={f} value={f}>
                    {f}
                  </option>
                ))}
              </select>
              <button type="button" onClick={() => void exportCode()} disabled={working.busy}>
                Export
              </button>
              <button type="button" onClick={() => void saveToProject()} disabled={working.busy}>
                Save to project
              </button>
              <button type="button" onClick={() => void usage()} disabled={working.busy}>
                Usage
              </button>
            </div>
            {usageShown !== null && (
              <ul className="designer-usage" aria-label="Usage of this design">
                {usageShown.length === 0 && <li className="muted">No generation of this design is recorded.</li>}
                {usageShown.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            )}
            {output !== null && (
              <pre className="designer-code" id="designer-output" aria-label="Exported code">
                {output}
              </pre>
            )}
          </div>
        </>
      )}
      <ErrorText error={working.error} />
      <DoneText note={note} />
    </section>
  );
}

// The design drawn as a page, in a frame that may run nothing and reach
// nothing; its <style> carries the window's style nonce.
function Preview({ design }: { design: Design }) {
  const doc = useMemo(() => designPreviewDocument(design, pageStyleNonce(document)), [design]);
  return (
    <iframe
      id="designer-preview"
      className="designer-preview"
      title={`Preview of ${design.name || "the design"}`}
      sandbox=""
      srcDoc={doc}
    />
  );
}

const TEXT_PROPS = ["text", "headline", "title", "brand", "label", "price", "subtext"];

// A design's node tree as nested labelled boxes; its texts shown as text.
function TreeNode({ node, depth = 0 }: { node: unknown; depth?: number }): ReactNode {
  if (!node || typeof node !== "object") return <div className="design-node">{String(node)}</div>;
  const n = node as DesignNode;
  const props = (n.props && typeof n.props === "object" ? n.props : {}) as Record<string, unknown>;
  const texts = TEXT_PROPS.map((k) => props[k]).filter((v): v is string => typeof v === "string" && v.length > 0);
  const children = Array.isArray(n.children) ? n.children : [];
  return (
    <div className="design-node" data-type={String(n.node_type)}>
      <span className="design-node-type">{String(n.node_type)}</span>
      {texts.map((t, i) => (
        <span key={i} className="design-node-text">
          {t}
        </span>
      ))}
      {depth < 40 && children.map((c, i) => <TreeNode key={i} node={c} depth={depth + 1} />)}
    </div>
  );
}
