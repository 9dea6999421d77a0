import { describe, expect, it } from "vitest";
import { readOverview, whyNotFor } from "./fit";

const bash = (command: string) => ({ type: "bash" as const, command });
const npmAudit = bash("bash -c 'npm audit --json 2>/dev/null | head -200'");
const cargoAudit = bash("bash -c 'cargo audit --json 2>/dev/null | head -200'");
const gitLog = bash("bash -c 'git log --oneline -10'");

describe("the tools that apply to a project", () => {
  const python = readOverview(
    JSON.stringify({
      languages: [
        ["python", 3],
        ["toml", 1],
      ],
      key_files: ["pyproject.toml"],
    }),
  );
  const web = readOverview(JSON.stringify({ languages: [["json", 1]], key_files: ["app/package.json"] }));
  const rust = readOverview(JSON.stringify({ languages: [["rust", 9]], key_files: [] }));
  it.each([
    ["npm audit, Python", npmAudit, python, "The project has no JavaScript or TypeScript (no package.json); its code is python."],
    ["cargo audit, Python", cargoAudit, python, "The project has no Rust (no Cargo.toml); its code is python."],
    ["git, Python", gitLog, python, null],
    ["npm audit, a package.json only", npmAudit, web, null],
    ["cargo audit, a package.json only", cargoAudit, web, "The project has no Rust (no Cargo.toml)."],
    ["cargo audit, Rust files", cargoAudit, rust, null],
    ["an MCP tool", { type: "mcp" as const, server_id: "git", tool_name: "git_log" }, python, null],
  ])("%s", (_name, executor, project, why) => {
    expect(whyNotFor(executor, project)).toBe(why);
  });
});
