// The editor in real Chromium against the test sshd: an unchanged open and
// save leaves every file byte for byte as it was, whatever its line ends; an
// edited save keeps the file's line-ending style; leaving with unsaved changes
// asks first; a refused file shows its reason.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { missingSsh, startProgram, launchBrowser, openPage, connect, listingUrl, remoteScratch } from "./harness.mjs";

const skip = missingSsh();
let program, browser, scratch, page;

const FILES = {
  "unix.txt": "first line\nsecond line\n\nlast line\n",
  "windows.txt": "first line\r\nsecond line\r\n\r\nlast line\r\n",
  "no-final-newline.txt": "one\ntwo\nthree",
  "leading-newline.txt": "\n\nstarts with two empty lines\n",
  "old-mac.txt": "cr\rline\rends\r",
  "markup.html": "<textarea>&amp; \"quoted\" 'single' </textarea>\n",
  "empty.txt": "",
};

before(async () => {
  if (skip) return;
  scratch = remoteScratch("edit");
  for (const [name, text] of Object.entries(FILES)) scratch.write(name, text);
  program = await startProgram();
  browser = await launchBrowser();
  ({ page } = await openPage(browser));
  await connect(page);
});
after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (scratch) scratch.remove();
});

async function openEditor(name) {
  await page.goto(listingUrl(scratch.dir));
  await Promise.all([page.waitForURL(/\/edit\/\?path=/), page.click(`#rows tr[data-name="${name}"] a.entry`)]);
}

async function saveWithKeys() {
  await Promise.all([page.waitForURL(/\/explorer\/\?path=/), page.keyboard.press("Control+S")]);
}

test("an unchanged open and save leaves each file as it was, unwritten", { skip }, async () => {
  const long_ago = new Date("2001-02-03T04:05:06Z");
  for (const name of Object.keys(FILES)) fs.utimesSync(path.join(scratch.dir, name), long_ago, long_ago);
  for (const [name, text] of Object.entries(FILES)) {
    await openEditor(name);
    assert.equal(await page.textContent("#file-name"), name);
    await page.focus("#content");
    await saveWithKeys();
    assert.equal(new URL(page.url()).searchParams.get("path"), scratch.dir, name);
    const file = path.join(scratch.dir, name);
    assert.deepEqual(fs.readFileSync(file), Buffer.from(text, "utf8"), name);
    assert.equal(fs.statSync(file).mtime.getTime(), long_ago.getTime(), `${name} was written`);
  }
  assert.deepEqual(page.problems, []);
});

test("a file that is not UTF-8 opens read-only with its notice, and never saves", { skip }, async () => {
  const latin1 = Buffer.from("caf\xe9 cr\xe8me\n", "latin1");
  const file = scratch.write("latin1.txt", latin1);
  await openEditor("latin1.txt");
  assert.equal(await page.textContent("#read-only-text"),
    "This file is not UTF-8 text: 2 bytes could not be shown, so saving is off");
  assert.equal(await page.inputValue("#content"), "caf crme\n");
  assert.equal(await page.$eval("#content", (a) => a.readOnly), true);
  assert.equal(await page.isDisabled("#save-button"), true);
  assert.equal(await page.textContent("#state"), "Read only");
  let posted = false;
  const watch = (r) => { if (r.method() === "POST") posted = true; };
  page.on("request", watch);
  await page.focus("#content");
  await page.keyboard.press("Control+S");
  await page.waitForTimeout(300);
  page.off("request", watch);
  assert.equal(posted, false, "the page sent a save");
  assert.match(page.url(), /\/edit\/\?path=/);
  assert.deepEqual(fs.readFileSync(file), latin1);
  assert.deepEqual(page.problems, []);
});

test("an edited save keeps the file's own line ends", { skip }, async () => {
  const cases = [
    ["windows.txt", "CRLF", FILES["windows.txt"] + "added\r\n"],
    ["unix.txt", "LF", FILES["unix.txt"] + "added\n"],
    ["old-mac.txt", "CR", FILES["old-mac.txt"] + "added\r"],
  ];
  for (const [name, style, expected] of cases) {
    await openEditor(name);
    assert.equal(await page.textContent("#eol"), style);
    await page.click("#content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("added");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent("#state"), "Unsaved changes");
    await Promise.all([page.waitForURL(/\/explorer\/\?path=/), page.click("#save-button")]);
    assert.deepEqual(fs.readFileSync(path.join(scratch.dir, name)).toString("utf8"), expected, name);
  }
});

test("leaving with unsaved changes asks first", { skip }, async () => {
  await openEditor("no-final-newline.txt");
  await page.click("#content");
  await page.keyboard.type("x");
  const asked = new Promise((resolve) => page.once("dialog", async (d) => { resolve(d.type()); await d.dismiss(); }));
  await page.click("#back-link");
  assert.equal(await asked, "beforeunload");
  assert.match(page.url(), /\/edit\/\?path=/);
  assert.equal(fs.readFileSync(path.join(scratch.dir, "no-final-newline.txt"), "utf8"), FILES["no-final-newline.txt"]);
  // Confirming the question leaves without saving.
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(/\/explorer\/\?path=/), page.click("#back-link")]);
  assert.equal(fs.readFileSync(path.join(scratch.dir, "no-final-newline.txt"), "utf8"), FILES["no-final-newline.txt"]);
});

test("a file over 2 MiB shows the refusal with a way back", { skip }, async () => {
  scratch.write("big.bin", Buffer.alloc(2097153, 0x61));
  // The listing offers no Edit for it; the editor's own address still refuses it.
  await page.goto(listingUrl(scratch.dir));
  await page.goto(listingUrl(scratch.dir).replace("/explorer/", "/edit/") + encodeURIComponent("/big.bin"));
  assert.equal(await page.textContent("#error-text"), "File too large to edit safely.");
  assert.equal(await page.getAttribute("#root-link", "href"), "/explorer/");
  await Promise.all([page.waitForURL(/\/explorer\//), page.click("#back-link")]);
});
