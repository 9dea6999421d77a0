// What a person at 900×600 cannot see of the screen shown without scrolling
// sideways (asked of every screen of the tour and of the Git screen's
// states): controls beyond the screen's edge or beyond a box that clips or
// scrolls them, the screen itself scrolling sideways, and titles cut short.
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
    for (const h of main.querySelectorAll("h1, h2, h3, h4, .chat-session-title, th")) {
      const r = h.getBoundingClientRect();
      if (r.width === 0) continue;
      // cut: narrower than its text and too narrow for a dozen letters
      if (h.scrollWidth > h.clientWidth + 1 && h.clientWidth < 100) out.push(`${name(h)} is cut to ${Math.round(h.clientWidth)} px`);
    }
    return out;
  });
}
