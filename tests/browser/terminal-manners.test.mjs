// The command runner's own manners, driven from the listing page in real
// Chromium: a leading "sudo " runs the rest through sudo, an output too long
// for one answer comes with its whole saved, and a request the browser gives
// up on ends its remote command.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { BASE, SSH, missingSsh, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({ skip });

// Posts one command as the panel does; with `abortOnceRunning` (a marker in
// the command), the browser gives up on the request as soon as the command
// runs on the server.
async function post(command, abortOnceRunning = "") {
  const answer = fx.page.evaluate(async ({ command }) => {
    const controller = new AbortController();
    window.qmAbortPost = () => controller.abort();
    const body = new URLSearchParams({
      csrf_token: document.querySelector('meta[name="csrf-token"]').content,
      command,
    });
    try {
      const r = await fetch("/terminal/", { method: "POST", body, signal: controller.signal });
      return { status: r.status, json: await r.json() };
    } catch (e) {
      return { aborted: e.name === "AbortError" };
    }
  }, { command });
  if (abortOnceRunning) {
    const deadline = Date.now() + 20000;
    while (!running(abortOnceRunning) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.notEqual(running(abortOnceRunning), "", "the command never ran");
    await fx.page.evaluate(() => window.qmAbortPost());
  }
  return answer;
}

// The test account's processes whose command line holds `marker`.
function running(marker) {
  try {
    return execFileSync("pgrep", ["-u", SSH.user, "-f", marker], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

// The panel keeps its open state across pages: opened here only when shut.
async function openPanel() {
  if (!(await fx.page.isVisible("#term-input"))) await fx.page.click("#term-toggle");
}

test("a command starting with sudo runs the rest through sudo, marked as run as root", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  const answer = await post("sudo id -u");
  assert.equal(answer.status, 200);
  assert.equal(answer.json.output, "0");
  // Only a leading "sudo " word: other commands naming sudo run as typed.
  assert.equal((await post("echo sudo is a word")).json.output, "sudo is a word");
  await openPanel();
  await fx.page.fill("#term-input", "sudo id -u");
  await fx.page.press("#term-input", "Enter");
  await fx.page.waitForSelector("#term-out .term-text");
  assert.equal(await fx.page.locator("#term-out .term-entry .term-root").count(), 1);
  assert.equal(await fx.page.textContent("#term-out .term-text"), "0");
});

test("an output too long for one answer shows its end and saves whole", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  await openPanel();
  await fx.page.fill("#term-input", "head -c 3000000 /dev/zero | tr '\\0' z; echo; echo done");
  await fx.page.press("#term-input", "Enter");
  await fx.page.waitForSelector("#term-out .term-text", { timeout: 20000 });
  const text = await fx.page.textContent("#term-out .term-text");
  assert.match(text, /^\[The first \d+ bytes are not shown here/);
  assert.match(text, /z\ndone$/);
  const href = await fx.page.getAttribute("#term-out .term-save", "href");
  const whole = await fx.page.evaluate(async (href) => (await (await fetch(href)).text()).length, href);
  assert.equal(whole, 3000000 + 1 + 4);
});

test("a request the browser cancels ends its remote command, printing or silent", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  // Neither meets the read time-out; only the printing one would die of a
  // closed channel by itself.
  for (const loop of ["while :; do echo tick; sleep 0.2; done", "while :; do sleep 0.2; done"]) {
    const marker = `qm-cancel-${process.pid}-${Date.now()}`;
    const answer = await post(`: ${marker}; ${loop}`, marker);
    assert.deepEqual(answer, { aborted: true });
    const deadline = Date.now() + 10000;
    while (running(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
    assert.equal(running(marker), "", `the remote command ended with its request: ${loop}`);
  }
  // The connection still serves the next command.
  assert.equal((await post("echo still here")).json.output, "still here");
});
