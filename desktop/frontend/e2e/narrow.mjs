// What a person at 900×600 cannot see of the screen shown without scrolling
// sideways (asked of every screen of the tour and of the Git screen's
// states): controls beyond the screen's edge or beyond a box that clips or
// scrolls them, the screen itself scrolling sideways, titles cut short, a
// placeholder or a select's choice cut inside its control, and a column's
// count wrapped under its title.
export function narrowProblems(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    const name = (el) => {
      const label = el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.getAttribute("placeholder") || "";
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.split(" ")[0] : ""} "${label}"`;
    };
    const out = [];
    if (main.scrollWidth > main.clientWidth + 1) out.push(`the screen scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
    for (const c of main.querySelectorAll("button, input:not([type=file]), select, textarea, a[href]")) {
      const r = c.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || c.closest(".visually-hidden, [aria-hidden='true']")) continue;
      for (let box = c.parentElement; box && box !== document.body; box = box.parentElement) {
        const x = getComputedStyle(box).overflowX;
        if (box !== main && x === "visible") continue;
        const b = box.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1) {
          out.push(`${name(c)} is beyond the edge of ${box === main ? "the screen" : name(box)}`);
          break;
        }
        if (box === main) break;
      }
    }
    // a box of the screen that scrolls sideways hides what is past its edge
    // (a code block, an editor or a terminal keeps its lines as they are)
    for (const box of main.querySelectorAll("*")) {
      const x = getComputedStyle(box).overflowX;
      if ((x !== "auto" && x !== "scroll") || box.scrollWidth <= box.clientWidth + 1) continue;
      if (box.closest("pre, code, textarea, .cm-editor, .xterm, .diff-view, table")) continue;
      out.push(`${name(box)} scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`);
    }
    // text cut inside a control: a field's placeholder longer than its
    // visible lines, a select's chosen option wider than the select
    const ruler = document.createElement("canvas").getContext("2d");
    const textWidth = (el, text) => {
      const st = getComputedStyle(el);
      ruler.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
      return ruler.measureText(text).width + parseFloat(st.letterSpacing || "0") * text.length;
    };
    const inner = (el) => {
      const st = getComputedStyle(el);
      return el.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    };
    for (const f of main.querySelectorAll("input[placeholder], textarea[placeholder]")) {
      if (f.value || !f.placeholder || f.getBoundingClientRect().width === 0) continue;
      const line = parseFloat(getComputedStyle(f).lineHeight) || parseFloat(getComputedStyle(f).fontSize) * 1.2;
      const lines = f.tagName === "TEXTAREA" ? Math.max(1, Math.floor((f.clientHeight + 1) / line)) : 1;
      if (textWidth(f, f.placeholder) > inner(f) * lines + 1) out.push(`${name(f)}'s placeholder is cut ("${f.placeholder}")`);
    }
    for (const s of main.querySelectorAll("select")) {
      const chosen = s.selectedOptions[0]?.textContent ?? "";
      // the arrow takes about 24 px of the select's inner width in WebKitGTK
      if (s.getBoundingClientRect().width > 0 && chosen && textWidth(s, chosen) > inner(s) - 24)
        out.push(`${name(s)} cuts its choice "${chosen}"`);
    }
    // a board column's count gone under its title, and cards too narrow for
    // a title of a few words on two lines
    for (const h of main.querySelectorAll(".task-column-head")) {
      const text = [...h.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const count = h.querySelector(".task-column-count");
      if (!text || !count || h.getBoundingClientRect().width === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0);
      if (lines.length > 1 || (lines[0] && count.getBoundingClientRect().top >= lines[0].bottom - 1))
        out.push(`${name(h)} wraps its count under its title`);
    }
    for (const c of main.querySelectorAll(".task-card")) {
      const w = c.getBoundingClientRect().width;
      if (w > 0 && w < 120) out.push(`${name(c)} is ${Math.round(w)} px wide`);
    }
    for (const h of main.querySelectorAll("h1, h2, h3, h4, .chat-session-title, th")) {
      const r = h.getBoundingClientRect();
      if (r.width === 0) continue;
      // cut: narrower than its text and too narrow for a dozen letters
      if (h.scrollWidth > h.clientWidth + 1 && h.clientWidth < 100) out.push(`${name(h)} is cut to ${Math.round(h.clientWidth)} px`);
    }
    return out;
  });
}
