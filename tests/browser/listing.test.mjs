// The listing page in real Chromium against the test sshd: browsing by clicks,
// names shown as text, filter and sort, and the create, rename and delete
// controls, checked on the remote file system itself.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, missingSsh, startProgram, launchBrowser, openPage, connect, listingUrl, remoteScratch } from "./harness.mjs";

const skip = missingSsh();
let program, browser, scratch, context, page;

const NASTY = "<img src=x onerror=alert(1)>";

before(async () => {
  if (skip) return;
  scratch = remoteScratch("listing");
  fs.mkdirSync(path.join(scratch.dir, "sub dir"));
  fs.chownSync(path.join(scratch.dir, "sub dir"), scratch.uid, scratch.gid);
  scratch.write("sub dir/inner.txt", "inner\n");
  scratch.write("ünïcode.txt", "x".repeat(3000));
  scratch.write(NASTY, "");
  scratch.write("zeta.log", "z");
  fs.symlinkSync("sub dir", path.join(scratch.dir, "link-to-dir"));
  fs.symlinkSync("nowhere", path.join(scratch.dir, "broken-link"));
  program = await startProgram();
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser));
  page.on("dialog", (d) => { page.problems.push("unexpected dialog: " + d.message()); d.dismiss(); });
  await connect(page);
});
after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (scratch) scratch.remove();
});

const rowNames = () => page.$$eval("#rows tr:not([hidden])", (rows) => rows.map((r) => r.dataset.name));
const rowIndexes = () => page.$$eval("#rows tr", (rows) => rows.map((r) => Number(r.dataset.index)));

test("browsing by clicks: folder link, breadcrumb, parent and home buttons", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  const names = await rowNames();
  for (const n of ["sub dir", "ünïcode.txt", NASTY, "zeta.log", "link-to-dir", "broken-link"]) assert.ok(names.includes(n), n);
  // First load keeps the server's order exactly.
  const order = await rowIndexes();
  assert.deepEqual(order, order.map((_, i) => i));

  // A name made of markup is text, and the tooltip shows the exact size.
  const nasty = page.locator("#rows tr", { has: page.locator(".fname", { hasText: NASTY }) });
  assert.equal(await nasty.count(), 1);
  assert.equal(await page.locator("#rows img").count(), 0);
  const uni = page.locator('#rows tr[data-name="ünïcode.txt"]');
  assert.equal(await uni.locator(".c-size").getAttribute("title"), "3000 bytes");
  assert.match(await uni.locator(".c-perm").textContent(), /^-[rwx-]{9}$/);

  // The link to a folder opens as a folder; the broken link offers the editor.
  const dirLink = page.locator('#rows tr[data-name="link-to-dir"]');
  assert.equal(await dirLink.getAttribute("data-dir"), "True");
  assert.equal(await dirLink.locator(".ficon .badge").count(), 1);
  assert.match(await page.locator('#rows tr[data-name="broken-link"] a.entry').getAttribute("href"), /^\/edit\/\?path=/);

  await Promise.all([page.waitForNavigation(), page.click('#rows tr[data-name="sub dir"] a.entry')]);
  assert.deepEqual(await rowNames(), ["inner.txt"]);
  assert.equal(await page.textContent("#crumbs li:last-child a"), "sub dir");

  await Promise.all([page.waitForNavigation(), page.click("#parent-link")]);
  assert.equal(await page.textContent("#crumbs li:last-child a"), path.basename(scratch.dir));

  await Promise.all([page.waitForNavigation(), page.click("#crumbs li:first-child a")]);
  assert.equal(await page.locator("#crumbs li").count(), 1);

  await Promise.all([page.waitForNavigation(), page.click("#home-link")]);
  const home = path.dirname(scratch.dir);
  assert.equal(await page.textContent("#crumbs li:last-child a"), path.basename(home));
  assert.deepEqual(page.problems, []);
});

test("the filter narrows the rows and sorting cycles back to the server's order", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  const serverOrder = await rowNames();
  const total = serverOrder.length;

  await page.fill("#filter", "ÜNÏ");
  assert.deepEqual(await rowNames(), ["ünïcode.txt"]);
  assert.equal(await page.textContent("#count"), `1 of ${total} items`);
  await page.fill("#filter", "no such entry");
  assert.equal(await page.isVisible("#no-match"), true);
  await page.press("#filter", "Escape");
  assert.deepEqual(await rowNames(), serverOrder);

  const sizeHeader = page.locator('th:has(.sort[data-key="size"])');
  await sizeHeader.locator("button").click();
  assert.equal(await sizeHeader.getAttribute("aria-sort"), "ascending");
  const sizes = await page.$$eval("#rows tr", (rows) => rows.map((r) => Number(r.dataset.size)));
  assert.deepEqual(sizes, [...sizes].sort((a, b) => a - b));
  await sizeHeader.locator("button").click();
  const down = await page.$$eval("#rows tr", (rows) => rows.map((r) => Number(r.dataset.size)));
  assert.deepEqual(down, [...down].sort((a, b) => b - a));
  await sizeHeader.locator("button").click();
  assert.equal(await sizeHeader.getAttribute("aria-sort"), null);
  assert.deepEqual(await rowNames(), serverOrder);

  await page.click('.sort[data-key="name"]');
  const byName = await rowNames();
  assert.deepEqual(byName, [...serverOrder].sort((a, b) => new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }).compare(a, b)));
  assert.deepEqual(page.problems, []);
});

test("create, inline rename (Escape cancels, Enter saves) and delete with a confirmation", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  await page.fill("#create-name", "made here.txt");
  await Promise.all([page.waitForNavigation(), page.press("#create-name", "Enter")]);
  assert.equal(fs.statSync(path.join(scratch.dir, "made here.txt")).isFile(), true);
  await page.fill("#create-name", "new folder");
  await page.selectOption("#create-kind", "dir");
  await Promise.all([page.waitForNavigation(), page.click("#create-button")]);
  assert.equal(fs.statSync(path.join(scratch.dir, "new folder")).isDirectory(), true);
  scratch.write("new folder/content.txt", "inside");

  const row = page.locator('#rows tr[data-name="made here.txt"]');
  await row.locator(".act.rename").click();
  const input = row.locator('input[name="new_name"]');
  assert.equal(await input.isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.name), "new_name");
  await input.fill("should not happen.txt");
  await input.press("Escape");
  assert.equal(await input.isVisible(), false);
  assert.equal(await input.inputValue(), "made here.txt");
  assert.equal(fs.existsSync(path.join(scratch.dir, "made here.txt")), true);

  await row.locator(".act.rename").click();
  await input.fill("renamed.txt");
  await Promise.all([page.waitForNavigation(), input.press("Enter")]);
  assert.equal(fs.existsSync(path.join(scratch.dir, "renamed.txt")), true);
  assert.equal(fs.existsSync(path.join(scratch.dir, "made here.txt")), false);
  assert.equal(await page.locator('#rows tr[data-name="renamed.txt"]').count(), 1);

  // The folder's confirmation says its content goes too; Cancel keeps it.
  const folder = page.locator('#rows tr[data-name="new folder"]');
  await folder.locator(".delete-form button").click();
  assert.match(await page.textContent("#confirm-text"), /“new folder” goes with all its content/);
  await page.click("#confirm-cancel");
  assert.equal(fs.existsSync(path.join(scratch.dir, "new folder", "content.txt")), true);
  await folder.locator(".delete-form button").click();
  await Promise.all([page.waitForNavigation(), page.click("#confirm-ok")]);
  // The folder is removed in the background after the answer.
  for (let i = 0; i < 50 && fs.existsSync(path.join(scratch.dir, "new folder")); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(fs.existsSync(path.join(scratch.dir, "new folder")), false);

  const file = page.locator('#rows tr[data-name="renamed.txt"]');
  await file.locator(".delete-form button").click();
  assert.match(await page.textContent("#confirm-text"), /“renamed.txt” will be removed/);
  await Promise.all([page.waitForNavigation(), page.click("#confirm-ok")]);
  assert.equal(fs.existsSync(path.join(scratch.dir, "renamed.txt")), false);
  assert.equal(await page.locator('#rows tr[data-name="renamed.txt"]').count(), 0);
  assert.deepEqual(page.problems, []);
});

test("a folder that cannot be listed shows the error panel with its ways out", { skip }, async () => {
  await page.goto(listingUrl(path.join(scratch.dir, "does-not-exist")));
  assert.equal(await page.isVisible("#error"), true);
  assert.ok((await page.textContent("#error-text")).length > 0);
  assert.equal(await page.getAttribute("#root-link", "href"), "/explorer/");
  assert.equal(await page.getAttribute("#disconnect", "href"), "/disconnect/");
  await Promise.all([page.waitForNavigation(), page.click("#back-link")]);
  assert.equal(new URL(page.url()).searchParams.get("path"), scratch.dir);
});

test("the listing is usable at 800x600 without horizontal scrolling", { skip }, async () => {
  const small = await openPage(browser, { width: 800, height: 600 });
  await small.context.addCookies(await context.cookies());
  await small.page.goto(listingUrl(scratch.dir));
  const overflow = await small.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the window`);
  // Every column's text is on screen.
  const box = await small.page.locator('#rows tr[data-name="zeta.log"] .c-act').boundingBox();
  assert.ok(box && box.x + box.width <= 800);
  await small.context.close();
});
