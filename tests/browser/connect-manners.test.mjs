// The connect page's manners in real Chromium: what the user typed survives a
// failed attempt, the attempt counts its seconds and can be cancelled, a saved
// profile is never replaced unasked, and a profile can be edited.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage, connect } from "./harness.mjs";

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

async function typeIn(page, { host = SSH.host, port = SSH.port, user = SSH.user, password, profile = "" }) {
  await page.fill("#host", host);
  await page.fill("#port", String(port));
  await page.fill("#username", user);
  await page.fill("#password", password);
  await page.fill("#profile_name", profile);
}

const fields = (page) => page.evaluate(() => ({
  host: document.getElementById("host").value,
  port: document.getElementById("port").value,
  username: document.getElementById("username").value,
  password: document.getElementById("password").value,
}));

test("a failed attempt keeps host, port and user and says the profile was saved", { skip }, async () => {
  const { context, page } = await openPage(browser, { width: 800, height: 600 });
  // Coming from a "Sign in again" link fills the form from its query...
  await page.goto(BASE + "/?host=from-link&port=2&username=link-user");
  assert.deepEqual(await fields(page), { host: "from-link", port: "2", username: "link-user", password: "" });
  // ...but after a failure what was typed last comes back.
  const name = "wrong password keeps";
  await typeIn(page, { password: "not-the-password", profile: name });
  await page.click("#connect-button");
  await page.waitForSelector("#error-text", { timeout: 20000 });
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.textContent("#error-text"), "Authentication failed. Check your username and password.");
  assert.equal(await page.textContent("#saved-note"), `Saved as profile '${name}', but the connection failed`);
  assert.deepEqual(await fields(page), { host: SSH.host, port: String(SSH.port), username: SSH.user, password: "" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "password", "only the password is left to type");
  assert.equal(JSON.stringify(await page.evaluate(() => ({ ...sessionStorage }))).includes("not-the-password"), false);

  // A fresh GET lists the saved profile.
  await page.goto(BASE + "/");
  assert.equal(await page.locator(".profile", { has: page.locator(".profile-name", { hasText: name }) }).count(), 1);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("while connecting the button counts seconds, and Cancel stops the wait", { skip }, async () => {
  // A host that accepts the TCP connection and never speaks SSH.
  const sockets = new Set();
  const silent = net.createServer((s) => sockets.add(s));
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  const { context, page } = await openPage(browser);
  try {
    await page.goto(BASE + "/");
    await typeIn(page, { host: "127.0.0.1", port: silent.address().port, password: "x" });
    await page.click("#connect-button");
    await page.waitForFunction(() => /Connecting \([1-9]\d* s\)/.test(document.getElementById("connect-button").textContent),
      null, { timeout: 5000 });
    assert.equal(await page.isVisible("#connect-cancel"), true);
    await page.click("#connect-cancel");
    assert.equal(await page.textContent("#connect-notice"), "Connecting was cancelled.");
    assert.equal(await page.isVisible("#connect-cancel"), false);
    assert.equal(await page.isDisabled("#connect-button"), false);
    assert.equal(await page.textContent("#connect-button .elapsed"), "");
    assert.equal((await fields(page)).port, String(silent.address().port));
    assert.deepEqual(page.problems.filter((p) => !/Failed to load resource|net::ERR_ABORTED/.test(p)), []);
  } finally {
    await context.close();
    for (const s of sockets) s.destroy();
    silent.close();
  }
});

test("an attempt cancelled while the host is slow does not replace the session's connection later", { skip }, async () => {
  // Forwards to the test sshd after a 2 s pause, so the login succeeds late.
  const pairs = new Set();
  const slow = net.createServer((client) => {
    client.pause();
    setTimeout(() => {
      const server = net.connect(Number(SSH.port), SSH.host, () => {
        client.pipe(server);
        server.pipe(client);
        client.resume();
      });
      const end = () => { client.destroy(); server.destroy(); };
      client.on("error", end).on("close", end);
      server.on("error", end).on("close", end);
      pairs.add(end);
    }, 2000);
  });
  await new Promise((r) => slow.listen(0, "127.0.0.1", r));
  const { context, page } = await openPage(browser);
  try {
    // Connected as the plain account first; the cancelled attempt is the other one.
    await connect(page, { user: SSH.plainUser, password: SSH.plainPassword });
    await page.goto(BASE + "/");
    await typeIn(page, { host: "127.0.0.1", port: slow.address().port, password: SSH.password });
    await page.click("#connect-button");
    await page.waitForSelector("#connect-cancel:visible");
    await page.waitForTimeout(800);
    await page.click("#connect-cancel");
    assert.equal(await page.textContent("#connect-notice"), "Connecting was cancelled.");
    await page.waitForTimeout(4000);
    await page.goto(BASE + "/explorer/");
    const who = await page.evaluate(async () => {
      const body = new URLSearchParams({ csrf_token: document.querySelector('meta[name="csrf-token"]').content, command: "id -un" });
      return (await (await fetch("/terminal/", { method: "POST", body })).json()).output;
    });
    assert.equal(who, SSH.plainUser, "the session kept its earlier connection");
  } finally {
    await context.close();
    for (const end of pairs) end();
    slow.close();
  }
});

test("a card shows the whole address; saving over its name asks first; Edit fills the form and saves over it unasked", { skip }, async () => {
  const { context, page } = await openPage(browser, { width: 800, height: 600 });
  const longHost = "build-and-release-server-07.long-department-name.example.internal";
  const name = "edit me";
  const request = await page.request.post(BASE + "/", {
    form: {
      csrf_token: await (await page.goto(BASE + "/"), page.$eval('meta[name="csrf-token"]', (m) => m.content)),
      host: longHost, port: "65001", username: "old-user", password: "p", profile_name: name,
    },
  });
  assert.equal(request.status(), 200);
  await page.goto(BASE + "/");
  const card = page.locator(".profile", { has: page.locator(".profile-name", { hasText: name }) });
  const addr = card.locator(".profile-addr");
  assert.equal(await addr.textContent(), `old-user@${longHost}:65001`);
  const shown = await addr.evaluate((e) => ({ clipped: e.scrollWidth > e.clientWidth, right: e.getBoundingClientRect().right }));
  assert.equal(shown.clipped, false, "the port is not cut off");
  assert.ok(shown.right <= 800, "the address stays inside the window");

  // Typed over the same name: a question, and Cancel sends nothing.
  await typeIn(page, { password: SSH.password, profile: name });
  let posts = 0;
  page.on("request", (r) => { if (r.method() === "POST") posts += 1; });
  await page.click("#connect-button");
  assert.equal(await page.isVisible("#confirm"), true);
  assert.equal(await page.textContent("#confirm-title"), "Replace profile?");
  await page.click("#confirm-cancel");
  assert.equal(posts, 0);
  assert.equal(await page.isDisabled("#connect-button"), false);

  // Edit fills the form from the card; connecting saves the changes.
  await page.fill("#host", "");
  await card.locator(".edit-profile").click();
  assert.deepEqual(await fields(page), { host: longHost, port: "65001", username: "old-user", password: "" });
  assert.equal(await page.inputValue("#profile_name"), name);
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  await page.fill("#host", SSH.host);
  await page.fill("#port", String(SSH.port));
  await page.fill("#username", SSH.user);
  await page.fill("#password", SSH.password);
  await Promise.all([page.waitForURL(/\/explorer\/$/, { timeout: 20000 }), page.click("#connect-button")]);
  await page.goto(BASE + "/");
  assert.equal(await addr.textContent(), `${SSH.user}@${SSH.host}:${SSH.port}`);
  assert.deepEqual(page.problems, []);
  await context.close();
});
