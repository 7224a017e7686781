// Browser timings of the listing page, in one engine: Chromium through
// playwright-core or WebKitGTK's MiniBrowser through WebKitWebDriver (the
// same drivers as the browser tests). Run by bench/workloads.py inside the
// benchmark's network namespace while the program serves there:
//
//   node bench/browser_timings.mjs CONFIG.json ENGINE
//
// CONFIG gives the sshd and account to connect with, the two folders
// (11,000 and 100,000 entries) and the name of the first folder's last entry
// in the server's order. Prints one JSON object of figures in ms and
// bytes. Timings are taken in the page (performance.now() from navigation
// start) up to the first moment after a frame when the main thread runs a
// task again: "loaded and the main thread free".

import fs from "node:fs";
import { openDriver, connectWith } from "../tests/browser/engines.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const engine = process.argv[3];
const BASE = "http://127.0.0.1:8765";
const listing = (p) => BASE + "/explorer/?path=" + encodeURIComponent(p);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The resident memory of the page's renderer: the browser's children that
// render (Chromium's --type=renderer, WebKit's WebKitWebProcess) below this
// process, the largest of them (one tab is open).
function rendererRss() {
  const parent = new Map();
  const info = new Map();
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parent.set(Number(pid), ppid);
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      info.set(Number(pid), { cmdline, rss: rss ? Number(rss[1]) * 1024 : 0 });
    } catch {
      // gone meanwhile
    }
  }
  const mine = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  let best = 0;
  for (const [pid, { cmdline, rss }] of info) {
    if (!mine(pid)) continue;
    if (cmdline.includes("--type=renderer") || cmdline.includes("WebKitWebProcess")) best = Math.max(best, rss);
  }
  return best;
}

// Milliseconds from navigation start to "loaded and the main thread free".
async function open(d, folder) {
  await d.goto(listing(folder));
  return d.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0))));
}

const d = await openDriver(engine, { width: 1280, height: 800 });
const out = { engine };
try {
  await connectWith(d, BASE, cfg);
  const opens = [];
  for (let i = 0; i < 3; i++) opens.push(await open(d, cfg.folder));
  out.open_ms = median(opens);
  out.rows = await d.evaluate(() => document.getElementById("count").textContent);

  // Typing the last entry's name into the filter, one keystroke at a time,
  // on a freshly opened page, three times: each typing gives its slowest
  // keystroke, and the row the median of those three (one slow frame of a
  // busy machine decides less than a third of it).
  const typeName = () => d.evaluate((lastName) => new Promise((resolve) => {
    const name = lastName;
    const filter = document.getElementById("filter");
    const times = [];
    let i = 0;
    const next = () => {
      if (i === name.length) {
        resolve({ name, times, shown: document.querySelectorAll("#rows tr").length, count: document.getElementById("count").textContent });
        return;
      }
      const t0 = performance.now();
      filter.value = name.slice(0, ++i);
      filter.dispatchEvent(new Event("input", { bubbles: true }));
      requestAnimationFrame(() => setTimeout(() => { times.push(performance.now() - t0); next(); }, 0));
    };
    next();
  }), cfg.last_name);
  const slowest = [];
  const all = [];
  let typed;
  for (let round = 0; round < 3; round++) {
    if (round > 0) await open(d, cfg.folder);
    typed = await typeName();
    slowest.push(Math.max(...typed.times));
    all.push(...typed.times);
  }
  out.filter_max_ms = median(slowest);
  out.filter_worst_ms = Math.max(...slowest);
  out.filter_median_ms = median(all);
  out.filter_result = `${typed.shown} row(s) for "${typed.name}", ${typed.count}`;

  // Sorting by name ascending, then descending, from the whole list, three
  // times on a fresh page: the slower of the two each time, the median of
  // the three.
  const sortTimes = [];
  for (let round = 0; round < 3; round++) {
    await open(d, cfg.folder);
    const sorts = await d.evaluate(() => new Promise((resolve) => {
      const button = document.querySelector('.sort[data-key="name"]');
      const times = [];
      const once = (then) => {
        const t0 = performance.now();
        button.click();
        requestAnimationFrame(() => setTimeout(() => { times.push(performance.now() - t0); then(); }, 0));
      };
      once(() => once(() => resolve(times)));
    }));
    sortTimes.push(Math.max(...sorts));
  }
  out.sort_max_ms = median(sortTimes);
  out.sort_worst_ms = Math.max(...sortTimes);

  // The 100,000-entry folder: open, then the renderer's memory.
  out.big_open_ms = await open(d, cfg.big_folder);
  out.big_rows = await d.evaluate(() => document.getElementById("count").textContent);
  out.big_rss = rendererRss();
} catch (error) {
  out.error = String(error && error.stack ? error.stack : error);
} finally {
  await d.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
