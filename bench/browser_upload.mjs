// The upload row's Chromium side: the listing's upload control in Chromium
// (playwright-core, the browser tests' driver), given the local file as a
// user's pick, timed until the file stands complete at its target. Run by
// bench/workloads.py inside the benchmark's network namespace while the
// program serves there:
//
//   node bench/browser_upload.mjs CONFIG.json
//
// CONFIG gives the sshd and account, the remote folder and the local file.
// Prints one JSON object: the seconds, and the page's report.

import fs from "node:fs";
import path from "node:path";
import { openDriver, connectWith } from "../tests/browser/engines.mjs";

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const BASE = "http://127.0.0.1:8765";
const target = path.join(cfg.folder, path.basename(cfg.file));
const size = fs.statSync(cfg.file).size;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const d = await openDriver("chromium", { width: 1280, height: 800 });
const out = {};
try {
  fs.rmSync(target, { force: true });
  await connectWith(d, BASE, cfg);
  await d.goto(BASE + "/explorer/?path=" + encodeURIComponent(cfg.folder));
  const t0 = performance.now();
  await d.page.setInputFiles("#upload-input", cfg.file);
  for (;;) {
    try {
      if (fs.statSync(target).size === size) break;
    } catch {
      // not there yet
    }
    if (performance.now() - t0 > 1800e3) throw new Error("the file did not arrive");
    await sleep(20);
  }
  out.seconds = (performance.now() - t0) / 1000;
  await d.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  out.report = await d.page.textContent("#notice-text");
} catch (error) {
  out.error = String(error && error.stack ? error.stack : error);
} finally {
  fs.rmSync(target, { force: true });
  await d.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
