// The terminal panel in real Chromium against the test sshd: a typed command
// and its output, output shown as text, history, clearing, the running state,
// and the panel's open state and height kept across pages.

import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, missingSsh, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({ skip });

const outputs = () => fx.page.$$eval("#term-out .term-entry", (entries) => entries.map((e) => ({
  command: e.querySelector(".term-cmd").textContent,
  text: e.querySelector(".term-text")?.textContent ?? null,
})));

async function run(command) {
  const before = await fx.page.locator("#term-out .term-text").count();
  await fx.page.fill("#term-input", command);
  await fx.page.press("#term-input", "Enter");
  await fx.page.waitForFunction((n) => document.querySelectorAll("#term-out .term-text").length > n, before, { timeout: 20000 });
  return (await outputs()).pop();
}

test("a typed command shows its output as text, and history walks back and forth", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  assert.equal(await fx.page.isVisible("#term-input"), false, "the panel starts closed");
  await fx.page.click("#term-toggle");
  assert.equal(await fx.page.evaluate(() => document.activeElement.id), "term-input");
  assert.equal(await fx.page.getAttribute("#term-input", "placeholder"), "runs in your home folder; each command starts fresh");

  const echo = await run("echo hello from the panel");
  assert.match(echo.command, / \$ echo hello from the panel$/);
  assert.equal(echo.text, "hello from the panel");

  const markup = await run("echo '<b>bold</b> &amp;'");
  assert.equal(markup.text, "<b>bold</b> &amp;");
  assert.equal(await fx.page.locator("#term-out b").count(), 0);

  const quiet = await run("true");
  assert.equal(quiet.text, "(no output)");

  // Each command starts fresh in the login folder.
  await run("cd /tmp");
  const pwd = await run("pwd");
  assert.notEqual(pwd.text, "/tmp");

  await fx.page.press("#term-input", "ArrowUp");
  assert.equal(await fx.page.inputValue("#term-input"), "pwd");
  await fx.page.press("#term-input", "ArrowUp");
  assert.equal(await fx.page.inputValue("#term-input"), "cd /tmp");
  await fx.page.press("#term-input", "ArrowDown");
  await fx.page.press("#term-input", "ArrowDown");
  assert.equal(await fx.page.inputValue("#term-input"), "");

  await fx.page.press("#term-input", "Control+l");
  assert.equal(await fx.page.locator("#term-out .term-entry").count(), 0);
  assert.deepEqual(fx.page.problems, []);
});

test("a running command shows elapsed seconds until its answer", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  await fx.page.fill("#term-input", "sleep 2; echo done");
  await fx.page.press("#term-input", "Enter");
  await fx.page.waitForFunction(() => /running… [1-9] s/.test(document.querySelector("#term-out .term-run")?.textContent || ""));
  assert.match(await fx.page.textContent("#term-status"), /1 command running · \d+ s/);
  await fx.page.waitForSelector("#term-out .term-text", { timeout: 20000 });
  assert.equal(await fx.page.textContent("#term-out .term-text"), "done");
  assert.equal(await fx.page.locator("#term-out .term-run").count(), 0);
  assert.equal(await fx.page.textContent("#term-status"), "");
});

test("the panel keeps its open state and height, and a refusal shows as the error", { skip }, async () => {
  await fx.page.goto(BASE + "/explorer/");
  assert.equal(await fx.page.isVisible("#term-input"), true, "open, as left by the first test");
  const handle = await fx.page.locator("#term-resize").boundingBox();
  const body = await fx.page.locator("#term-body").boundingBox();
  const grabY = handle.y + handle.height / 2;
  await fx.page.mouse.move(handle.x + 200, grabY);
  await fx.page.mouse.down();
  await fx.page.mouse.move(handle.x + 200, grabY - 100, { steps: 5 });
  await fx.page.mouse.up();
  const grown = await fx.page.locator("#term-body").boundingBox();
  assert.ok(Math.abs(grown.height - (body.height + 100)) <= 2, `${body.height} -> ${grown.height}`);
  await fx.page.reload();
  const kept = await fx.page.locator("#term-body").boundingBox();
  assert.ok(Math.abs(kept.height - grown.height) <= 2);

  // Disconnected from another tab, the runner answers 403 with its error text.
  const tab = await fx.page.context().newPage();
  await tab.goto(BASE + "/disconnect/");
  await tab.close();
  const refused = await run("echo unreachable");
  assert.equal(refused.text, "Not connected");
  assert.equal(await fx.page.locator("#term-out .term-text.err").count(), 1);
});
