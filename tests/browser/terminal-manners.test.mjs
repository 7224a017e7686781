// The command runner's own manners, driven from the listing page in real
// Chromium: a leading "sudo " gets an explanation instead of sudo's complaint,
// and a request the browser gives up on ends its remote command.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { BASE, SSH, missingSsh, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({ skip });

// Posts one command as the panel does; with `abortAfter`, the browser gives
// up on the request after that many milliseconds.
function post(command, abortAfter = 0) {
  return fx.page.evaluate(async ({ command, abortAfter }) => {
    const controller = new AbortController();
    if (abortAfter) setTimeout(() => controller.abort(), abortAfter);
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
  }, { command, abortAfter });
}

// The test account's processes whose command line holds `marker`.
function running(marker) {
  try {
    return execFileSync("pgrep", ["-u", SSH.user, "-f", marker], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

test("a command starting with sudo gets one line of explanation and does not run", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  const answer = await post("sudo touch /tmp/qm-sudo-prefix-ran");
  assert.equal(answer.status, 200);
  const text = answer.json.output;
  assert.equal(text.includes("\n"), false, "one line");
  assert.match(text, /^Leave out "sudo"/);
  assert.match(text, /systemctl.*passwd run as root by themselves\.$/);
  assert.equal(running("qm-sudo-prefix-ran"), "");
  // Only a leading "sudo " word: other commands naming sudo still run.
  assert.equal((await post("echo sudo is a word")).json.output, "sudo is a word");
});

test("a request the browser cancels ends its remote command", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  const marker = `qm-cancel-${process.pid}-${Date.now()}`;
  // Prints every 0.2 s, so the read time-out never ends it.
  const answer = await post(`: ${marker}; while :; do echo tick; sleep 0.2; done`, 1500);
  assert.deepEqual(answer, { aborted: true });
  assert.notEqual(running(marker), "", "the command was running when the browser gave up");
  const deadline = Date.now() + 5000;
  while (running(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  assert.equal(running(marker), "", "the remote command ended with its request");
  // The connection still serves the next command.
  assert.equal((await post("echo still here")).json.output, "still here");
});
