// Host keys and lost connections as the user meets them, in real Chromium:
// the key trusted on first contact is shown once on the listing, and a
// listing that fails because the connection has gone offers "Sign in again".

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage } from "./harness.mjs";

const skip = missingSsh();
let program, browser;

before(async () => {
  if (skip) return;
  program = await startProgram();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

const KNOWN_HOSTS = path.join(process.env.HOME || "", ".ssh", "known_hosts");

async function connectAs(page, host, user, password) {
  await page.goto(BASE + "/");
  await page.fill("#host", host);
  await page.fill("#port", String(SSH.port));
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL(/\/explorer\/$/, { timeout: 20000 }), page.click("#connect-button")]);
}

test("the first listing after first contact names the key just trusted, once", { skip }, async () => {
  // "localhost" is recorded apart from "127.0.0.1": forget it so this connect is a first contact.
  const name = `[localhost]:${SSH.port}`;
  if (fs.existsSync(KNOWN_HOSTS)) execFileSync("ssh-keygen", ["-R", name, "-f", KNOWN_HOSTS], { stdio: "ignore" });
  const { context, page } = await openPage(browser);
  await connectAs(page, "localhost", SSH.user, SSH.password);
  const recorded = execFileSync("ssh-keygen", ["-l", "-F", name, "-f", KNOWN_HOSTS], { encoding: "utf8" });
  const fingerprint = /SHA256:[A-Za-z0-9+/]+/.exec(recorded)[0];
  const text = await page.textContent("#host-key-notice");
  assert.ok(text.includes(fingerprint), `${text} names ${fingerprint}`);
  assert.match(text, /^First connection to localhost: its host key SHA256:\S+ \(ssh-\w+\) is now trusted/);
  await page.reload();
  assert.equal(await page.locator("#host-key-notice").count(), 0, "shown once");

  // A known host gets no notice.
  const again = await openPage(browser);
  await connectAs(again.page, "localhost", SSH.user, SSH.password);
  assert.equal(await again.page.locator("#host-key-notice").count(), 0);
  await again.context.close();
  await context.close();
});

test("a listing or an editor on a lost connection offers Sign in again, which fills host, port and user and returns to the folder", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await connectAs(page, SSH.host, SSH.plainUser, SSH.plainPassword);
  // The server side of this connection ends, as when the network drops it.
  const pids = execFileSync("pgrep", ["-u", SSH.plainUser, "-x", "sshd"], { encoding: "utf8" }).trim().split(/\s+/);
  for (const pid of pids) process.kill(Number(pid), "SIGKILL");
  await page.waitForTimeout(500);

  // The editor's error page offers it too.
  await page.goto(BASE + "/edit/?path=/etc/hostname");
  assert.equal(await page.isVisible("#error-text"), true);
  assert.equal(await page.getAttribute("#sign-in-again", "href"),
    `/?host=${SSH.host}&port=${SSH.port}&username=${SSH.plainUser}&path=/etc`);

  await page.goto(BASE + "/explorer/?path=/tmp");
  assert.equal(await page.isVisible("#error-text"), true);
  assert.equal(await page.isVisible("#sign-in-again"), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "sign-in-again");
  await Promise.all([page.waitForURL(/^[^?]*\/\?host=/), page.click("#sign-in-again")]);
  assert.deepEqual(await page.evaluate(() => ["host", "port", "username", "password"].map((id) => document.getElementById(id).value)),
    [SSH.host, String(SSH.port), SSH.plainUser, ""]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  await page.fill("#password", SSH.plainPassword);
  // Back in the folder that failed.
  await Promise.all([page.waitForURL(/\/explorer\/\?path=(%2F|\/)tmp$/, { timeout: 20000 }), page.click("#connect-button")]);
  assert.ok(await page.$("#crumbs"), "the listing works again");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a changed host key's page shows both fingerprints and the known_hosts line to remove", { skip }, async () => {
  const name = `[localhost]:${SSH.port}`;
  const scratch = fs.mkdtempSync(path.join(process.env.HOME, "qm-other-key-"));
  const saved = fs.existsSync(KNOWN_HOSTS) ? fs.readFileSync(KNOWN_HOSTS) : null;
  try {
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(scratch, "k")]);
    const [type, key] = fs.readFileSync(path.join(scratch, "k.pub"), "utf8").split(" ");
    if (saved) execFileSync("ssh-keygen", ["-R", name, "-f", KNOWN_HOSTS], { stdio: "ignore" });
    fs.mkdirSync(path.dirname(KNOWN_HOSTS), { recursive: true });
    fs.appendFileSync(KNOWN_HOSTS, `${name} ${type} ${key}\n`);
    const line = fs.readFileSync(KNOWN_HOSTS, "utf8").trimEnd().split("\n").length;
    const listed = /SHA256:\S+/.exec(execFileSync("ssh-keygen", ["-l", "-f", path.join(scratch, "k.pub")], { encoding: "utf8" }))[0];

    const { context, page } = await openPage(browser);
    await page.goto(BASE + "/");
    await page.fill("#host", "localhost");
    await page.fill("#port", String(SSH.port));
    await page.fill("#username", SSH.user);
    await page.fill("#password", SSH.password);
    await page.click("#connect-button");
    await page.waitForSelector("#error-text", { timeout: 20000 });
    const text = await page.textContent("#error-text");
    assert.match(text, /^SSH error: The host key of \[localhost\]:\d+ does not match/);
    assert.match(text, /the server presented SHA256:\S+ \(ssh-\w+\)/);
    assert.ok(text.includes(listed), `${text} names the listed key ${listed}`);
    assert.ok(text.includes(`remove line ${line} from ${KNOWN_HOSTS} and connect again`), text);
    await context.close();
  } finally {
    if (saved) fs.writeFileSync(KNOWN_HOSTS, saved);
    else fs.rmSync(KNOWN_HOSTS, { force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
