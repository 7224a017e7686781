// Uploads and downloads in real Chromium against the test sshd: several files
// through the file input, each its own request with a progress bar, the
// report after the reload, the file's bytes on the remote side, and the same
// bytes back through the download link. An upload the server drops is named.

import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { BASE, SSH, missingSsh, openPage, connect, listingUrl, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({ skip, label: "transfer" });

test("files picked in the input upload one by one with progress, then download unchanged", { skip }, async () => {
  const big = crypto.randomBytes(2097152);  // the largest file a download sends
  const small = Buffer.from("tiny file ✓\n");
  await fx.page.goto(listingUrl(fx.scratch.dir));
  const token = await fx.page.$eval('meta[name="csrf-token"]', (m) => m.content);
  const requests = [];
  fx.page.on("request", (r) => { if (r.url() === BASE + "/upload/") requests.push(r.headers()["x-csrf-token"]); });

  await fx.page.setInputFiles("#upload-input", [
    { name: "payload.bin", mimeType: "application/octet-stream", buffer: big },
    { name: "notes ü.txt", mimeType: "text/plain", buffer: small },
  ]);
  await fx.page.waitForSelector("#uploads:not([hidden])");
  assert.equal(await fx.page.locator("#upload-list .up").count(), 2);
  // Uploads end with a reload and a report of what arrived.
  await fx.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  assert.equal(await fx.page.isVisible("#uploads"), false);
  const report = await fx.page.textContent("#notice-text");
  assert.match(report, /Uploaded: payload\.bin, notes ü\.txt\./);
  assert.doesNotMatch(report, /did not arrive/);
  assert.equal(requests.length, 2);
  assert.deepEqual(requests, [token, token]);

  assert.deepEqual(fs.readFileSync(path.join(fx.scratch.dir, "payload.bin")), big);
  assert.deepEqual(fs.readFileSync(path.join(fx.scratch.dir, "notes ü.txt")), small);

  const row = fx.page.locator('#rows tr[data-name="payload.bin"]');
  assert.equal(await row.locator(".c-size").getAttribute("title"), `${big.length} bytes`);
  const [download] = await Promise.all([fx.page.waitForEvent("download"), row.locator("a.download").click()]);
  assert.equal(download.suggestedFilename(), "payload.bin");
  assert.deepEqual(fs.readFileSync(await download.path()), big);
  assert.deepEqual(fx.page.problems, []);
});

test("progress shows bytes and speed while a file is on its way", { skip }, async () => {
  await fx.page.goto(listingUrl(fx.scratch.dir));
  // Slow the request down in the browser so the bar is seen mid-way.
  const cdp = await fx.page.context().newCDPSession(fx.page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 512 * 1024 });
  const data = crypto.randomBytes(2 * 1024 * 1024);
  await fx.page.setInputFiles("#upload-input", [{ name: "slow.bin", mimeType: "application/octet-stream", buffer: data }]);
  const stat = fx.page.locator("#upload-list .up-stat");
  await fx.page.waitForFunction(() => /of 2\.0 MiB · .+\/s$/.test(document.querySelector("#upload-list .up-stat")?.textContent || ""), null, { timeout: 20000 });
  const width = await fx.page.$eval("#upload-list .bar-fill", (b) => parseFloat(b.style.width));
  assert.ok(width > 0 && width < 100, `bar at ${width}%`);
  assert.match(await stat.textContent(), /^[\d.]+ (B|KiB|MiB) of 2\.0 MiB · [\d.]+ (B|KiB|MiB)\/s$/);
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await fx.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  assert.deepEqual(fs.readFileSync(path.join(fx.scratch.dir, "slow.bin")), data);
});

test("each queued file has a Cancel: a waiting one is never sent, a running one ends and leaves no staging file", { skip }, async () => {
  await fx.page.goto(listingUrl(fx.scratch.dir));
  const staging = () => fs.readdirSync("/tmp").filter((n) => /^(running|waiting)\.bin\.quillmere-/.test(n));
  const before = staging();
  const cdp = await fx.page.context().newCDPSession(fx.page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
  const after = Buffer.from("sent after the cancels\n");
  await fx.page.setInputFiles("#upload-input", [
    { name: "running.bin", mimeType: "application/octet-stream", buffer: crypto.randomBytes(8 * 1024 * 1024) },
    { name: "waiting.bin", mimeType: "application/octet-stream", buffer: crypto.randomBytes(1024) },
    { name: "after.txt", mimeType: "text/plain", buffer: after },
  ]);
  const item = (n) => fx.page.locator(`#upload-list .up:nth-child(${n})`);
  await item(2).locator(".up-cancel").click();
  assert.equal(await item(2).locator(".up-stat").textContent(), "Cancelled");
  assert.equal(await item(2).locator(".up-cancel").count(), 0);
  // The server has begun the running file's staging file: then its Cancel.
  const deadline = Date.now() + 20000;
  while (!staging().some((n) => n.startsWith("running.bin.")) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(staging().some((n) => n.startsWith("running.bin.")), "no staging file while the upload runs");
  await item(1).getByRole("button", { name: "Cancel the upload of running.bin" }).click();
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  await fx.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  const report = await fx.page.textContent("#notice-text");
  assert.match(report, /Uploaded: after\.txt\./);
  assert.match(report, /Cancelled: running\.bin, waiting\.bin\./);
  assert.doesNotMatch(report, /did not arrive/);
  assert.deepEqual(fs.readFileSync(path.join(fx.scratch.dir, "after.txt")), after);
  for (const name of ["running.bin", "waiting.bin"]) assert.equal(fs.existsSync(path.join(fx.scratch.dir, name)), false, name);
  // The server removes the half-written staging file once it sees the request end.
  const gone = Date.now() + 10000;
  while (staging().length !== before.length && Date.now() < gone) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(staging(), before);
  assert.deepEqual(fx.page.problems, []);
});

test("an upload the server cannot place is named as not arrived, with the server's reason", { skip }, async () => {
  // A folder only root may write, seen by the account without sudo rights:
  // the rename fails, the sudo move is refused, and the handler says so.
  const locked = fs.mkdtempSync(path.join(process.env.QM_TEST_ROOT, "root-only-"));
  fs.chmodSync(locked, 0o755);
  const plain = await openPage(fx.browser);
  await connect(plain.page, { user: SSH.plainUser, password: SSH.plainPassword });
  await plain.page.goto(listingUrl(locked));
  assert.ok(await plain.page.$("#empty-folder"));
  await plain.page.setInputFiles("#upload-input", [
    { name: "lost.txt", mimeType: "text/plain", buffer: Buffer.from("never placed") },
  ]);
  await plain.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  assert.match(await plain.page.textContent("#notice-text"), /This file did not arrive: lost\.txt\./);
  assert.match(await plain.page.textContent("#notice-text"), /lost\.txt: Cannot move the upload to .*lost\.txt \(.*Permission denied.*\); the complete file stays at \/tmp\/lost\.txt\.quillmere-/);
  assert.doesNotMatch(await plain.page.textContent("#notice-text"), /Usually the folder is not writable/);
  assert.equal(await plain.page.getAttribute("#notice", "class"), "notice warn");
  assert.equal(fs.existsSync(path.join(locked, "lost.txt")), false);
  assert.deepEqual(plain.page.problems, []);
  await plain.context.close();
  fs.rmSync(locked, { recursive: true, force: true });
});

test("uploading over a listed file asks first in the page, for each such file or for all, and the notice names what was skipped", { skip }, async () => {
  // Among many entries, so most rows (likely these) are not on screen.
  const dir = path.join(fx.scratch.dir, "many");
  fs.mkdirSync(dir);
  fs.chownSync(dir, fx.scratch.uid, fx.scratch.gid);
  for (let i = 0; i < 1500; i++) fs.writeFileSync(path.join(dir, `pad-${i}`), "");
  const OLD = ["keep.txt", "swap.txt", "one.txt", "two.txt", "three.txt"];
  for (const name of OLD) {
    fs.writeFileSync(path.join(dir, name), `old ${name}`);
    fs.chownSync(path.join(dir, name), fx.scratch.uid, fx.scratch.gid);
  }
  fs.mkdirSync(path.join(dir, "folder.txt"));
  const native = [];
  const refuse = (dialog) => { native.push(dialog.message()); return dialog.dismiss(); };
  fx.page.on("dialog", refuse);
  const file = (name) => ({ name, mimeType: "text/plain", buffer: Buffer.from(`new ${name}`) });
  const question = async () => {
    await fx.page.waitForSelector("#replace[open]");
    return fx.page.textContent("#replace-title");
  };
  const done = () => fx.page.waitForSelector("#notice:not([hidden])", { timeout: 60000 });
  try {
    // One question per listed file: Skip keeps it, Replace sends it.
    await fx.page.goto(listingUrl(dir));
    await fx.page.setInputFiles("#upload-input", [file("keep.txt"), file("swap.txt"), file("fresh.txt"), file("folder.txt")]);
    assert.equal(await question(), "Replace “keep.txt”?");
    assert.equal(await fx.page.evaluate(() => document.activeElement.id), "replace-skip");
    await fx.page.click("#replace-skip");
    assert.equal(await question(), "Replace “swap.txt”?");
    await fx.page.click("#replace-ok");
    await done();
    const first = await fx.page.textContent("#notice-text");
    assert.match(first, /Skipped, as it is on the server: keep\.txt\./);
    assert.match(first, /Uploaded: swap\.txt, fresh\.txt\./);
    // A folder of that name is not asked about, and a file never takes its
    // place (nor goes into it).
    assert.match(first, /did not arrive: folder\.txt/);
    assert.equal(fs.statSync(path.join(dir, "folder.txt")).isDirectory(), true);
    assert.deepEqual(fs.readdirSync(path.join(dir, "folder.txt")), []);
    assert.equal(fs.readFileSync(path.join(dir, "keep.txt"), "utf8"), "old keep.txt");
    assert.equal(fs.readFileSync(path.join(dir, "swap.txt"), "utf8"), "new swap.txt");
    assert.equal(fs.readFileSync(path.join(dir, "fresh.txt"), "utf8"), "new fresh.txt");

    // Apply to all answers the questions still to come.
    await fx.page.setInputFiles("#upload-input", [file("one.txt"), file("two.txt"), file("three.txt")]);
    assert.equal(await question(), "Replace “one.txt”?");
    await fx.page.check("#replace-all");
    await fx.page.click("#replace-skip");
    await done();
    assert.equal(await fx.page.isVisible("#replace"), false);
    assert.equal(await fx.page.textContent("#notice-text"), "Skipped, as they are on the server: one.txt, two.txt, three.txt.");
    for (const name of ["one.txt", "two.txt", "three.txt"]) assert.equal(fs.readFileSync(path.join(dir, name), "utf8"), `old ${name}`);
  } finally {
    fx.page.off("dialog", refuse);
  }
  assert.deepEqual(native, []);
  assert.deepEqual(fx.page.problems, []);
});
