// Reads the window's style sheets for the rules that keep them apart (see
// sheets.test.ts): where each class is defined, which class each rule starts
// from, and where a colour is written out instead of named by a token.

export interface Sheet {
  path: string; // relative to src/
  text: string;
}

export interface SheetRoles {
  tokens: string; // the one sheet with colours
  utilities: string; // the classes every screen may use
  frame: string; // the frame's own, which alone may style plain elements
  // a screen's sheet -> the prefixes its rules' first classes carry; no
  // prefix of one sheet begins another's, so two screens cannot collide
  prefixes: Record<string, string[]>;
}

interface Rule {
  selector: string;
  body: string;
}

// Style rules with their declarations; the contents of @media and the like
// count, @keyframes steps and @import lines do not.
function rulesOf(text: string): Rule[] {
  const rules: Rule[] = [];
  const open: string[] = [];
  let buffer = "";
  for (const ch of text.replace(/\/\*[\s\S]*?\*\//g, "")) {
    if (ch === "{") {
      open.push(buffer.trim());
      buffer = "";
    } else if (ch === "}") {
      const selector = open.pop();
      if (selector !== undefined && !selector.startsWith("@") && !open.some((s) => s.startsWith("@keyframes")))
        rules.push({ selector, body: buffer });
      buffer = "";
    } else if (ch === ";" && open.length === 0) {
      buffer = "";
    } else {
      buffer += ch;
    }
  }
  return rules;
}

// Splits a selector list at its top-level commas.
function selectorsOf(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    if (list[i] === "(") depth++;
    else if (list[i] === ")") depth--;
    else if (list[i] === "," && depth === 0) {
      out.push(list.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(list.slice(start).trim());
  return out;
}

interface Names {
  owner: string | null; // the selector's first class (".x") or id ("#x")
  classes: string[]; // the first class of each compound: what the rule styles or sits inside
}

// A class after another in one compound (`.pill.ok`) is a state of the first
// and belongs to it; the classes inside :has() and :not() only test.
function namesOf(selector: string): Names {
  const classes: string[] = [];
  let owner: string | null = null;
  let depth = 0;
  let compoundHasClass = false;
  for (let i = 0; i < selector.length; i++) {
    const ch = selector.charAt(i);
    if (ch === "(") depth++;
    else if (ch === ")") depth--;
    else if (depth > 0) continue;
    else if (/[\s>+~]/.test(ch)) compoundHasClass = false;
    else if (ch === "[") i = selector.indexOf("]", i);
    else if (ch === "." || ch === "#") {
      const name = /^-?[_a-zA-Z][\w-]*/.exec(selector.slice(i + 1))?.[0] ?? "";
      i += name.length;
      if (ch === "#") owner ??= `#${name}`;
      else if (!compoundHasClass) {
        classes.push(name);
        owner ??= `.${name}`;
        compoundHasClass = true;
      }
    }
  }
  return { owner, classes };
}

// The classes of the libraries the window draws with (the editor's, the
// terminal's, the highlighter's): a sheet may style them inside its own.
const library = /^(cm-|xterm|hljs)/;

const rawColour = /#[0-9a-fA-F]{3,8}\b|\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(/;

// Every way the sheets break the rules, one line each.
export function checkSheets(sheets: Sheet[], roles: SheetRoles): string[] {
  const problems: string[] = [];
  const parsed = sheets.map((s) => ({ path: s.path, rules: rulesOf(s.text) }));
  const shared = (path: string) => !path.startsWith("screens/");

  for (const { path, rules } of parsed) {
    for (const { selector, body } of rules) {
      const colour = rawColour.exec(body)?.[0];
      if (path === roles.tokens) {
        if (selector !== ":root" || body.split(";").some((d) => d.trim() && !d.trim().startsWith("--")))
          problems.push(`${path}: ${selector} holds more than colour tokens`);
      } else if (colour) {
        problems.push(`${path}: raw colour ${colour} in ${selector} (name a token of ${roles.tokens})`);
      }
    }
  }

  // where each class is defined: the utilities' anywhere they are named; a
  // component's (outside the screens) in one shared sheet; a screen's in one sheet
  const home = new Map<string, Set<string>>();
  for (const { path, rules } of parsed)
    for (const { selector } of rules)
      for (const one of selectorsOf(selector))
        for (const c of namesOf(one).classes) {
          if (library.test(c)) continue;
          if (!home.has(c)) home.set(c, new Set());
          home.get(c)!.add(path);
        }
  for (const [c, paths] of home) {
    if (paths.has(roles.utilities)) continue;
    const sharedHomes = [...paths].filter(shared);
    const homes = sharedHomes.length > 0 ? sharedHomes : [...paths];
    if (homes.length > 1) problems.push(`.${c} is defined in ${homes.sort().join(" and ")}`);
  }

  // every rule outside the utilities starts from a class (or id) of its own sheet
  for (const { path, rules } of parsed) {
    if (path === roles.tokens || path === roles.utilities) continue;
    for (const { selector } of rules)
      for (const one of selectorsOf(selector)) {
        const { owner } = namesOf(one);
        if (owner === null) {
          if (path !== roles.frame) problems.push(`${path}: ${one} names no class of its own`);
          continue;
        }
        if (owner.startsWith("#")) continue;
        const paths = home.get(owner.slice(1));
        if (library.test(owner.slice(1))) problems.push(`${path}: ${one} starts from a library's class`);
        else if (paths?.has(roles.utilities)) problems.push(`${path}: ${owner} starts a rule but belongs to ${roles.utilities}`);
        else if (!shared(path) && [...(paths ?? [])].some(shared))
          problems.push(`${path}: ${owner} starts a rule but belongs to ${[...paths!].filter(shared).join(" and ")}`);
      }
  }
  // a screen's rules start from its own prefix
  const all = Object.entries(roles.prefixes).flatMap(([path, ps]) => ps.map((p) => ({ path, p })));
  for (const a of all)
    for (const b of all)
      if (a.path < b.path && (a.p.startsWith(b.p) || b.p.startsWith(a.p)))
        problems.push(`${a.path} and ${b.path} share the prefix ${a.p.length < b.p.length ? a.p : b.p}`);
  for (const { path, rules } of parsed) {
    if (shared(path)) continue;
    const own = roles.prefixes[path];
    if (!own) {
      problems.push(`${path} has no prefix of its own`);
      continue;
    }
    for (const { selector } of rules)
      for (const one of selectorsOf(selector)) {
        const owner = namesOf(one).owner;
        if (owner?.startsWith(".") && !own.some((p) => owner.startsWith(`.${p}`)))
          problems.push(`${path}: ${owner} does not carry the prefix ${own.join(" or ")}`);
      }
  }
  return [...new Set(problems)];
}
