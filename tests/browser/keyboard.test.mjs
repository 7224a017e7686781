// Working the pages from the keyboard, in real Chromium against the test
// sshd: from the filter into its results, a Tab order without the hidden
// file field, the focus back on Connect after a cancelled attempt, and a
// focused row never under the terminal's bar.

import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { BASE, missingSsh, listingUrl, signedInPage, openPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({
  skip,
  label: "keys",
  prepare: (scratch) => {
    for (let i = 0; i < 60; i++) scratch.write(`f${String(i).padStart(2, "0")}.txt`, "x");
  },
});
const focused = () => fx.page.evaluate(() => {
  const a = document.activeElement;
  const row = a && a.closest("tr");
  return { id: a ? a.id : "", className: a ? a.className : "", row: row ? row.dataset.name : null };
});

async function openListing() {
  await fx.page.goto(listingUrl(fx.scratch.dir));
  await fx.page.waitForSelector("#rows tr");
}

test("Down in the filter moves to the first result, Up to the last", { skip }, async () => {
  const p = fx.page;
  await openListing();
  await p.focus("#filter");
  await p.keyboard.type("f1");
  const drawn = await p.evaluate(() => Array.from(document.querySelectorAll("#rows tr"), (r) => r.dataset.name));
  assert.equal(drawn.length, 10);
  await p.keyboard.press("ArrowDown");
  assert.deepEqual(await focused(), { id: "", className: "entry", row: drawn[0] });
  await p.focus("#filter");
  await p.keyboard.press("ArrowUp");
  assert.deepEqual(await focused(), { id: "", className: "entry", row: drawn[drawn.length - 1] });
  // With nothing matching, Down stays in the filter.
  await p.fill("#filter", "no such name");
  await p.keyboard.press("ArrowDown");
  assert.equal((await focused()).id, "filter");
});

test("Tab passes from Create to Upload: the hidden file field is not in the way", { skip }, async () => {
  const p = fx.page;
  await openListing();
  await p.focus("#create-button");
  await p.keyboard.press("Tab");
  assert.equal((await focused()).id, "upload-button");
  await p.keyboard.press("Shift+Tab");
  assert.equal((await focused()).id, "create-button");
});

test("a cancelled connect gives the focus back to Connect", { skip }, async () => {
  const sockets = new Set();
  const silent = net.createServer((s) => sockets.add(s));
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  const { context, page } = await openPage(fx.browser);
  try {
    await page.goto(BASE + "/");
    await page.fill("#host", "127.0.0.1");
    await page.fill("#port", String(silent.address().port));
    await page.fill("#username", "nobody");
    await page.fill("#password", "x");
    await page.press("#password", "Enter");
    await page.waitForSelector("#connect-cancel:visible");
    await page.focus("#connect-cancel");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("connect-notice").textContent === "Connecting was cancelled.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "connect-button");
  } finally {
    await context.close();
    for (const s of sockets) s.destroy();
    silent.close();
  }
});

test("a row reached with the arrows or Tab lies wholly above the terminal's bar", { skip }, async () => {
  const p = fx.page;
  for (const open of [true, false]) {
    await openListing();
    if (open !== (await p.evaluate(() => !document.getElementById("terminal").classList.contains("collapsed")))) await p.click("#term-toggle");
    await p.focus("#rows tr a.entry");
    const covered = [];
    for (let i = 0; i < 30; i++) {
      await p.keyboard.press(i < 24 ? "ArrowDown" : "Tab");
      // What a click on the row's lowest line would reach.
      const hit = await p.evaluate(() => {
        const row = document.activeElement.closest("tr");
        const box = row.getBoundingClientRect();
        const at = document.elementFromPoint(box.left + box.width / 2, box.bottom - 1);
        return at && at.closest("tr") === row ? null : `${row.dataset.name}: ${at ? at.id || at.className : "nothing"}`;
      });
      if (hit) covered.push(hit);
    }
    assert.deepEqual(covered, [], `terminal ${open ? "open" : "closed"}`);
  }
});

test("Ctrl+L with a file's path opens its folder with the file's row marked and focused", { skip }, async () => {
  const p = fx.page;
  await p.goto(listingUrl("/"));
  await p.keyboard.press("Control+L");
  await p.fill("#location-input", fx.scratch.dir + "/f42.txt");
  await Promise.all([p.waitForURL(/\/explorer\/\?path=/), p.press("#location-input", "Enter")]);
  await p.waitForSelector("#rows tr.marked");
  assert.equal(new URL(p.url()).searchParams.get("path"), fx.scratch.dir);
  assert.deepEqual(await focused(), { id: "", className: "entry", row: "f42.txt" });
  assert.deepEqual(await p.evaluate(() => Array.from(document.querySelectorAll("#rows tr.marked"), (r) => r.dataset.name)), ["f42.txt"]);
  // A path that is neither still shows the listing's refusal.
  await p.goto(listingUrl(fx.scratch.dir + "/none-such"));
  assert.equal(await p.isVisible("#error-text"), true);
});
