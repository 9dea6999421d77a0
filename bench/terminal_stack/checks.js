// What the terminal benchmarks run in a page, the Terminals screen's and the
// usual stack's alike (bench/frontend_terminal_bench.mjs in Chromium,
// bench/desktop_terminal_bench.cpp in WebKitGTK): a plain script that
// defines three functions on window.

// The check of a terminal's output, whole: benchLineCheck(marker) gives
// { take(bytes), result() }. take is handed every piece of output the
// terminal is handed, in order; the benchmark's file numbers its lines
// ("[0001234] ..."), which must come in order from 0, with no gap and no
// duplicate, up to the marker's line. result() says how many numbered lines
// came, whether the marker came, and the first fault ("" for none).
window.benchLineCheck = function (marker) {
  let next = 0;
  let partial = "";
  let fault = "";
  let ended = false;
  const decoder = new TextDecoder("latin1");
  const line = (text) => {
    if (ended || fault) return;
    if (text === marker) {
      ended = true;
      return;
    }
    const m = /^\[(\d{7})\] /.exec(text);
    if (!m) {
      if (next > 0) fault = `an unnumbered line after line ${next - 1}: ${JSON.stringify(text.slice(0, 60))}`;
      return;
    }
    const n = Number(m[1]);
    if (n === next) next++;
    else fault = `${n < next ? `line ${n} again` : `lines ${next} to ${n - 1} missing`} (after line ${next - 1})`;
  };
  return {
    take(bytes) {
      const lines = (partial + decoder.decode(bytes)).split("\n");
      partial = lines.pop();
      for (const l of lines) {
        // what a line shows: its control sequences (the shell's bracketed
        // paste switched off before the command runs) dropped, and only
        // what follows its last carriage return
        const shown = (l.endsWith("\r") ? l.slice(0, -1) : l).replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "");
        line(shown.slice(shown.lastIndexOf("\r") + 1));
      }
    },
    result() {
      return { lines: next, ended, fault: fault || (ended ? "" : "the end line never came") };
    },
  };
};

// The output the Terminals screen's terminals are handed, from their
// worker, to window.benchCheck first: set before the first terminal (and so
// its worker) is made.
window.benchTeeTerminalOutput = function () {
  if (window.benchTeeing) return true;
  window.benchTeeing = true;
  const Real = window.Worker;
  window.Worker = class extends Real {
    set onmessage(take) {
      super.onmessage = (e) => {
        if (e.data && e.data.op === "output") window.benchCheck?.take(e.data.bytes);
        return take.call(this, e);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
  return true;
};

// From typing `command` (through type) to `marker` shown in the terminal's
// rows (the element of rowsSelector), in ms, with the check of the output
// the terminal was handed meanwhile.
window.benchTimedRun = function (rowsSelector, type, command, marker) {
  const rows = document.querySelector(rowsSelector);
  window.benchCheck = window.benchLineCheck(marker);
  return new Promise((resolve) => {
    const started = performance.now();
    const look = () => {
      if (rows.textContent.split("\u00a0").join(" ").includes(marker))
        resolve({ ms: performance.now() - started, ...window.benchCheck.result() });
      else requestAnimationFrame(look);
    };
    type(command);
    requestAnimationFrame(look);
  });
};
