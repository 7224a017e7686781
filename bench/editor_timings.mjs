// Keystroke times of the editor page on a big one-line file, in one engine:
// Chromium through playwright-core or WebKitGTK's MiniBrowser through
// WebKitWebDriver (the drivers of the browser tests). Run by
// bench/workloads.py inside the benchmark's network namespace while the
// program serves there:
//
//   node bench/editor_timings.mjs CONFIG.json ENGINE
//
// CONFIG gives the sshd and account to connect with and the two remote
// files to open: "file", 2 MiB on one line, and "small_file", 1 KiB on one
// line, the same keystrokes' peer in the same engine and run. Prints one
// JSON object of figures in ms. Keys are real key presses
// of the driver; each is timed in the page from its keydown to the first
// moment after the next frame when the main thread runs a task again, so
// the input handling, the layout and the paint of the changed text count.

import fs from "node:fs";
import { openDriver, connectWith } from "../tests/browser/engines.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const engine = process.argv[3];
const BASE = "http://127.0.0.1:8765";
const KEYS = 20;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Times KEYS key presses at the caret, which `place` puts first.
async function typeAt(d, file, place) {
  await d.goto(BASE + "/edit/?path=" + encodeURIComponent(file));
  await d.waitFor(() => document.readyState === "complete" && document.getElementById("content"), undefined, "the editor");
  const length = await d.evaluate((where) => {
    const area = document.getElementById("content");
    area.focus();
    const at = where === "end" ? area.value.length : 0;
    area.setSelectionRange(at, at);
    window.__qmTimes = [];
    let t0 = null;
    document.addEventListener("keydown", () => { t0 = performance.now(); }, true);
    area.addEventListener("input", () => {
      const start = t0;
      requestAnimationFrame(() => setTimeout(() => window.__qmTimes.push(performance.now() - start), 0));
    });
    return area.value.length;
  }, place);
  // The page settles first (its first layout of the long line).
  await d.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  for (let i = 0; i < KEYS; i++) {
    await d.keyboard("x");
    await d.waitFor((n) => window.__qmTimes.length >= n, i + 1, `keystroke ${i + 1} to be handled`);
  }
  // The typed keys are taken out again, so leaving the page asks nothing.
  const result = await d.evaluate(([where, keys]) => {
    const area = document.getElementById("content");
    const typed = area.value.length;
    area.value = where === "end" ? area.value.slice(0, -keys) : area.value.slice(keys);
    area.dispatchEvent(new Event("input"));
    return { times: window.__qmTimes.slice(), length: typed };
  }, [place, KEYS]);
  if (result.length !== length + KEYS) throw new Error(`typed ${KEYS} keys, text grew by ${result.length - length}`);
  return result.times;
}

const d = await openDriver(engine, { width: 1280, height: 800 });
const out = { engine, keys: KEYS };
try {
  await connectWith(d, BASE, cfg);
  // At the start, where the editor puts the caret, and at the end of what
  // it shows, where the text area scrolls to the end of the line.
  for (const [name, file] of [["big", cfg.file], ["small", cfg.small_file]]) {
    for (const place of ["start", "end"]) {
      const times = await typeAt(d, file, place);
      out[`${name}_${place}_median_ms`] = median(times);
      out[`${name}_${place}_max_ms`] = Math.max(...times);
    }
  }
} catch (error) {
  out.error = String(error && error.stack ? error.stack : error);
} finally {
  await d.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
