// Logging in as ssh does, in real Chromium: the connect form's box for SSH
// keys, a keyboard-interactive-only server, a host of ~/.ssh/config listed
// on the page, and a one-time code asked after the password. The program gets the harness's ssh-agent and a HOME of its own.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage } from "./harness.mjs";

const skip =
  missingSsh() ||
  (process.env.QM_KEYONLY_PORT && process.env.QM_AGENT_SOCK ? false : "needs the key-only server and the agent");
let program, browser, home;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(process.env.QM_TEST_ROOT || os.tmpdir(), "qm-browser-home-"));
  fs.mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
  fs.writeFileSync(
    path.join(home, ".ssh", "config"),
    `Host lab\n  HostName 127.0.0.1\n  Port ${process.env.QM_KEYONLY_PORT}\n  User ${SSH.plainUser}\n` +
      "Host *.wild\n  User nobody\n",
    { mode: 0o600 },
  );
  program = await startProgram({ env: { HOME: home, SSH_AUTH_SOCK: process.env.QM_AGENT_SOCK } });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The next code the harness's one-time-code server takes (see with-servers).
function nextOneTimeCode() {
  const fields = fs.readFileSync(process.env.QM_OTP_USERS, "utf8").trim().split(/\s+/);
  const counter = fields.length >= 5 ? Number(fields[4]) + 1 : 0;
  return execFileSync("oathtool", ["--hotp", "-c", String(counter), process.env.QM_OTP_SECRET], {
    encoding: "utf8",
  }).trim();
}

async function errorText(page) {
  const error = await page.$("#error-text");
  return error ? (await error.textContent()).trim() : page.url();
}

test("ticking the box logs in with the agent's key, no password typed", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", process.env.QM_KEYONLY_PORT);
  await page.fill("#username", SSH.user);
  await page.check("#use_keys");
  assert.equal(await page.textContent('label[for="use_keys"]'), "Log in with my SSH keys");
  await Promise.all([page.waitForNavigation(), page.click("#connect-button")]);
  assert.match(page.url(), /\/explorer\/$/, await errorText(page));
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("without the box a key-only server names what it accepts", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", process.env.QM_KEYONLY_PORT);
  await page.fill("#username", SSH.user);
  await page.fill("#password", SSH.password);
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.click("#connect-button")]);
  await page.waitForSelector("#error-text");
  assert.equal(
    await errorText(page),
    'The server accepts only: publickey. Tick "Log in with my SSH keys" or ask its administrator.',
  );
  // What was typed comes back, the box as it was.
  assert.equal(await page.inputValue("#port"), process.env.QM_KEYONLY_PORT);
  assert.equal(await page.isChecked("#use_keys"), false);
  await context.close();
});

test("a keyboard-interactive-only server takes the password and shows its banner once", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", process.env.QM_KBDINT_PORT);
  await page.fill("#username", SSH.plainUser);
  await page.fill("#password", SSH.plainPassword);
  await Promise.all([page.waitForNavigation(), page.click("#connect-button")]);
  assert.match(page.url(), /\/explorer\/$/, await errorText(page));
  assert.match(await page.textContent("#banner-notice"), new RegExp(process.env.QM_BANNER.replace(/\./g, "\\.")));
  await page.reload();
  assert.equal(await page.$("#banner-notice"), null);
  await context.close();
});

test("an alias of ~/.ssh/config is listed and connects in one click", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  const aliases = await page.$$eval("#aliases .alias", (items) => items.map((li) => li.dataset.alias));
  assert.deepEqual(aliases, ["lab"]);
  await Promise.all([page.waitForNavigation(), page.click('#aliases .alias[data-alias="lab"] button[type=submit]')]);
  assert.match(page.url(), /\/explorer\/$/, await errorText(page));
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a one-time code the server asks for after the password is asked on the page", { skip: skip || (process.env.QM_OTP_PORT ? false : "needs the one-time-code server") }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", process.env.QM_OTP_PORT);
  await page.fill("#username", SSH.plainUser);
  await page.fill("#password", SSH.plainPassword);
  await page.click("#connect-button");
  await page.waitForSelector("#answer");
  assert.match(await page.textContent("#question-prompt"), /One-time password/);
  assert.equal(await page.getAttribute("#answer", "type"), "password");
  assert.equal(await page.evaluate(() => document.activeElement.id), "answer");
  await page.fill("#answer", nextOneTimeCode());
  await Promise.all([page.waitForNavigation(), page.click("#answer-button")]);
  assert.match(page.url(), /\/explorer\/$/, await errorText(page));
  assert.deepEqual(page.problems, []);
  await context.close();
});
