// The connect page in real Chromium: its form, the anti-forgery refusal,
// connecting and disconnecting, and a saved profile's whole life.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { BASE, SSH, missing, missingSsh, startProgram, launchBrowser, openPage, connect } from "./harness.mjs";

// What the desktop's Secret Service holds for a profile ("" for nothing).
function keyringPassword(name) {
  const found = spawnSync("secret-tool", ["lookup", "service", "quillmere", "account", name], {
    encoding: "utf8",
  });
  return found.status === 0 ? found.stdout : "";
}

const skip = missing();
const skipSsh = missingSsh();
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

test("the connect page loads with its form, under the page's CSP", { skip }, async () => {
  const { context, page } = await openPage(browser);
  const response = await page.goto(BASE + "/");
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"] || "", /script-src 'nonce-/);

  // The nonce'd script ran: it marks the page and puts the caret in the host field.
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("js")), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "host");

  const form = await page.$eval("#connect-form", (f) => ({
    method: f.getAttribute("method"),
    action: f.getAttribute("action"),
    first: f.elements[0].name,
    names: Array.from(f.elements).map((e) => e.name).filter(Boolean),
    port: f.elements.port.value,
    passwordType: f.elements.password.type,
    passwordAutocomplete: f.elements.password.getAttribute("autocomplete"),
    password: f.elements.password.value,
  }));
  assert.deepEqual(form, {
    method: "post",
    action: "/",
    first: "csrf_token",
    names: ["csrf_token", "host", "port", "username", "password", "use_keys", "profile_name"],
    port: "22",
    passwordType: "password",
    passwordAutocomplete: "off",
    password: "",
  });
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a POST without the anti-forgery token is refused with 403", { skip }, async () => {
  const { context, page } = await openPage(browser);
  await page.goto(BASE + "/");
  // Same browser, same cookies: only the token is missing, then wrong.
  const bare = await page.request.post(BASE + "/", {
    form: { host: "127.0.0.1", port: "22", username: "u", password: "p" },
    maxRedirects: 0,
  });
  assert.equal(bare.status(), 403);
  const wrong = await page.request.post(BASE + "/", {
    form: { csrf_token: "not-the-token", host: "127.0.0.1", port: "22", username: "u", password: "p" },
    maxRedirects: 0,
  });
  assert.equal(wrong.status(), 403);
  // The page's own token passes the check, and the handler answers with its message.
  const token = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
  const good = await page.request.post(BASE + "/", { form: { csrf_token: token, host: "", port: "22", username: "", password: "" } });
  assert.equal(good.status(), 200);
  assert.match(await good.text(), /Host, username and password are required\./);
  await context.close();
});

test("a failed attempt shows its message in the alert and keeps the password empty", { skip }, async () => {
  const { context, page } = await openPage(browser, { width: 800, height: 600 });
  await page.goto(BASE + "/");
  await page.fill("#host", "127.0.0.1");
  await page.fill("#port", "not-a-port");
  await page.fill("#username", "someone");
  await page.fill("#password", "secret-typed");
  await page.press("#password", "Enter");
  const alert = await page.textContent("#error-text");
  assert.match(alert, /not-a-port/);
  assert.equal(await page.inputValue("#password"), "");
  assert.equal((await page.content()).includes("secret-typed"), false);
  await context.close();
});

test("typed-in connect lands on the listing and disconnect returns to the connect page", { skip: skipSsh }, async () => {
  const { context, page } = await openPage(browser);
  await connect(page);
  assert.ok(await page.$("#rows, #empty-folder"), "the listing of / is shown");
  assert.equal(await page.textContent("#crumbs li:last-child a"), "/");
  await Promise.all([page.waitForURL(BASE + "/"), page.click("#disconnect")]);
  assert.ok(await page.$("#connect-form"));
  // The session is gone: the listing sends the browser back to "/".
  await page.goto(BASE + "/explorer/");
  assert.equal(page.url(), BASE + "/");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a saved profile is listed, connects, and is deleted after a confirmation", { skip: skipSsh }, async () => {
  const { context, page } = await openPage(browser);
  const name = "Browser test <profile> “ü”";
  await connect(page, { profileName: name });
  assert.equal(keyringPassword(name), SSH.password, "the password went to the real keyring");
  await page.click("#disconnect");
  await page.waitForURL(BASE + "/");

  const card = page.locator(".profile", { has: page.locator(".profile-name", { hasText: name }) });
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator(".profile-addr").textContent(), `${SSH.user}@${SSH.host}:${SSH.port}`);
  assert.equal((await page.content()).includes(SSH.password), false, "no password on the page");

  await Promise.all([page.waitForURL(/\/explorer\/$/), card.locator(".load-form button").click()]);
  await page.click("#disconnect");
  await page.waitForURL(BASE + "/");

  // Cancel keeps it; confirming deletes it.
  await card.locator(".delete-form button").click();
  assert.equal(await page.isVisible("#confirm"), true);
  assert.match(await page.textContent("#confirm-text"), /Browser test <profile>/);
  await page.click("#confirm-cancel");
  assert.equal(await card.count(), 1);
  await card.locator(".delete-form button").click();
  await Promise.all([page.waitForNavigation(), page.click("#confirm-ok")]);
  assert.equal(await card.count(), 0);
  assert.ok(await page.$("#no-profiles"));
  assert.equal(keyringPassword(name), "", "the password is gone from the keyring");
  assert.deepEqual(page.problems, []);
  await context.close();
});
