// The editor in real Chromium against the test sshd: an unchanged open and
// save leaves every file byte for byte as it was, whatever its line ends; an
// edited save keeps the file's line-ending style; leaving with unsaved changes
// asks first; a refused file shows its reason; a file that cannot be
// replaced whole says so.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { missingSsh, listingUrl, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const FILES = {
  "unix.txt": "first line\nsecond line\n\nlast line\n",
  "windows.txt": "first line\r\nsecond line\r\n\r\nlast line\r\n",
  "no-final-newline.txt": "one\ntwo\nthree",
  "leading-newline.txt": "\n\nstarts with two empty lines\n",
  "old-mac.txt": "cr\rline\rends\r",
  "markup.html": "<textarea>&amp; \"quoted\" 'single' </textarea>\n",
  "empty.txt": "",
  "nul.txt": "a\0b\0\0c\n",
};

const fx = signedInPage({
  skip,
  label: "edit",
  prepare: (scratch) => {
    for (const [name, text] of Object.entries(FILES)) scratch.write(name, text);
  },
});

async function openEditor(name) {
  await fx.page.goto(listingUrl(fx.scratch.dir));
  await Promise.all([fx.page.waitForURL(/\/edit\/\?path=/), fx.page.click(`#rows tr[data-name="${name}"] a.entry`)]);
}

async function saveWithKeys() {
  await Promise.all([fx.page.waitForURL(/\/explorer\/\?path=/), fx.page.keyboard.press("Control+S")]);
}

test("an unchanged open and save leaves each file as it was, unwritten", { skip }, async () => {
  const long_ago = new Date("2001-02-03T04:05:06Z");
  for (const name of Object.keys(FILES)) fs.utimesSync(path.join(fx.scratch.dir, name), long_ago, long_ago);
  for (const [name, text] of Object.entries(FILES)) {
    await openEditor(name);
    assert.equal(await fx.page.textContent("#file-name"), name);
    await fx.page.focus("#content");
    await saveWithKeys();
    assert.equal(new URL(fx.page.url()).searchParams.get("path"), fx.scratch.dir, name);
    const file = path.join(fx.scratch.dir, name);
    assert.deepEqual(fs.readFileSync(file), Buffer.from(text, "utf8"), name);
    assert.equal(fs.statSync(file).mtime.getTime(), long_ago.getTime(), `${name} was written`);
  }
  assert.deepEqual(fx.page.problems, []);
});

test("a file that is not UTF-8 opens read-only with its notice, and saves only when the user chooses to replace it", { skip }, async () => {
  const latin1 = Buffer.from("caf\xe9 cr\xe8me\n", "latin1");
  const file = fx.scratch.write("latin1.txt", latin1);
  await openEditor("latin1.txt");
  assert.equal(await fx.page.textContent("#read-only-text"),
    "This file is not UTF-8 text: 2 bytes could not be shown, so saving is off");
  assert.equal(await fx.page.inputValue("#content"), "caf crme\n");
  assert.equal(await fx.page.$eval("#content", (a) => a.readOnly), true);
  assert.equal(await fx.page.isDisabled("#save-button"), true);
  assert.equal(await fx.page.textContent("#state"), "Read only");
  let posted = false;
  const watch = (r) => { if (r.method() === "POST") posted = true; };
  fx.page.on("request", watch);
  await fx.page.focus("#content");
  await fx.page.keyboard.press("Control+S");
  await fx.page.waitForTimeout(300);
  fx.page.off("request", watch);
  assert.equal(posted, false, "the page sent a save");
  assert.match(fx.page.url(), /\/edit\/\?path=/);
  assert.deepEqual(fs.readFileSync(file), latin1);

  // Replacing it whole is a choice the page asks about first.
  const asked = [];
  fx.page.once("dialog", (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  await fx.page.click("#replace-anyway");
  assert.deepEqual(asked, ["Replace the whole file? Bytes that could not be shown will be lost."]);
  assert.equal(await fx.page.$eval("#content", (a) => a.readOnly), false);
  await fx.page.fill("#content", "café crème\n");
  await saveWithKeys();
  assert.equal(fs.readFileSync(file, "utf8"), "café crème\n");
  assert.deepEqual(fx.page.problems, []);
});

test("a file that cannot be replaced whole says so before a save", { skip }, async () => {
  const file = fx.scratch.write("linked.txt", "one\n");
  fs.linkSync(file, path.join(fx.scratch.dir, "twin.txt"));
  await openEditor("linked.txt");
  assert.equal(await fx.page.isVisible("#in-place-text"), true);
  const note = await fx.page.textContent("#in-place-text");
  assert.match(note, /^This save cannot be atomic: the file has other names \(hard links\)/);
  assert.match(note, /a connection lost midway leaves it cut/);
  assert.equal(await fx.page.isDisabled("#save-button"), false, "the file still saves");
  fx.scratch.write("alone.txt", "one\n");
  await openEditor("alone.txt");
  assert.equal(await fx.page.$("#in-place"), null);
  assert.deepEqual(fx.page.problems, []);
});

test("an edited save keeps the file's own line ends", { skip }, async () => {
  const cases = [
    ["windows.txt", "CRLF", FILES["windows.txt"] + "added\r\n"],
    ["unix.txt", "LF", FILES["unix.txt"] + "added\n"],
    ["old-mac.txt", "CR", FILES["old-mac.txt"] + "added\r"],
    ["nul.txt", "LF", FILES["nul.txt"] + "added\n"],
  ];
  for (const [name, style, expected] of cases) {
    await openEditor(name);
    assert.equal(await fx.page.textContent("#eol"), style);
    await fx.page.click("#content");
    await fx.page.keyboard.press("Control+End");
    await fx.page.keyboard.type("added");
    await fx.page.keyboard.press("Enter");
    assert.equal(await fx.page.textContent("#state"), "Unsaved changes");
    await Promise.all([fx.page.waitForURL(/\/explorer\/\?path=/), fx.page.click("#save-button")]);
    assert.deepEqual(fs.readFileSync(path.join(fx.scratch.dir, name)).toString("utf8"), expected, name);
  }
});

test("leaving with unsaved changes asks first", { skip }, async () => {
  await openEditor("no-final-newline.txt");
  await fx.page.click("#content");
  await fx.page.keyboard.type("x");
  const asked = new Promise((resolve) => fx.page.once("dialog", async (d) => { resolve(d.type()); await d.dismiss(); }));
  await fx.page.click("#back-link");
  assert.equal(await asked, "beforeunload");
  assert.match(fx.page.url(), /\/edit\/\?path=/);
  assert.equal(fs.readFileSync(path.join(fx.scratch.dir, "no-final-newline.txt"), "utf8"), FILES["no-final-newline.txt"]);
  // Confirming the question leaves without saving.
  fx.page.once("dialog", (d) => d.accept());
  await Promise.all([fx.page.waitForURL(/\/explorer\/\?path=/), fx.page.click("#back-link")]);
  assert.equal(fs.readFileSync(path.join(fx.scratch.dir, "no-final-newline.txt"), "utf8"), FILES["no-final-newline.txt"]);
});

test("a file over 2 MiB shows the refusal with a way back", { skip }, async () => {
  fx.scratch.write("big.bin", Buffer.alloc(2097153, 0x61));
  // The listing offers no Edit for it; the editor's own address still refuses it.
  await fx.page.goto(listingUrl(fx.scratch.dir));
  await fx.page.goto(listingUrl(fx.scratch.dir).replace("/explorer/", "/edit/") + encodeURIComponent("/big.bin"));
  assert.equal(await fx.page.textContent("#error-text"), "File too large to edit safely.");
  assert.equal(await fx.page.getAttribute("#root-link", "href"), "/explorer/");
  await Promise.all([fx.page.waitForURL(/\/explorer\//), fx.page.click("#back-link")]);
});

test("a save returns to the listing with a notice and the saved file's row marked and focused", { skip }, async () => {
  fx.scratch.write("saved-one.txt", "before\n");
  await openEditor("saved-one.txt");
  await fx.page.fill("#content", "after\n");
  await saveWithKeys();
  await fx.page.waitForSelector("#notice:not([hidden])");
  assert.equal(await fx.page.textContent("#notice-text"), "Saved “saved-one.txt”.");
  const row = await fx.page.evaluate(() => {
    const marked = Array.from(document.querySelectorAll("#rows tr.marked"), (r) => r.dataset.name);
    const focused = document.activeElement.closest("tr");
    return { marked, focused: focused ? focused.dataset.name : null };
  });
  assert.deepEqual(row, { marked: ["saved-one.txt"], focused: "saved-one.txt" });
  // The notice is for that return only.
  await fx.page.reload();
  assert.equal(await fx.page.isVisible("#notice"), false);
});

test("a save that would take the file past 2 MiB warns first, and goes ahead only when asked again", { skip }, async () => {
  fx.scratch.write("growing.txt", "small\n");
  await openEditor("growing.txt");
  let posts = 0;
  const watch = (r) => { if (r.method() === "POST") posts += 1; };
  fx.page.on("request", watch);
  try {
    // 2 MiB and one byte, "é" counting two.
    await fx.page.$eval("#content", (a) => { a.value = "é".repeat(1048576) + "x"; a.dispatchEvent(new Event("input")); });
    await fx.page.click("#save-button");
    await fx.page.waitForSelector("#save-error:not([hidden])");
    assert.match(await fx.page.textContent("#save-error-text"), /^Not saved yet: this text is 2\.0 MiB, over the 2 MiB the editor opens\. Once saved, the file cannot be opened here again\. Save again to save it anyway\.$/);
    await fx.page.waitForTimeout(300);
    assert.equal(posts, 0);
    assert.equal(fs.readFileSync(path.join(fx.scratch.dir, "growing.txt"), "utf8"), "small\n");
    await Promise.all([fx.page.waitForURL(/\/explorer\/\?path=/), fx.page.click("#save-button")]);
    assert.equal(posts, 1);
    assert.equal(fs.statSync(path.join(fx.scratch.dir, "growing.txt")).size, 2097153);
  } finally {
    fx.page.off("request", watch);
  }
  // Exactly 2 MiB still opens: no question.
  fx.scratch.write("exact.txt", "small\n");
  await openEditor("exact.txt");
  await fx.page.$eval("#content", (a) => { a.value = "a".repeat(2097152); a.dispatchEvent(new Event("input")); });
  await Promise.all([fx.page.waitForURL(/\/explorer\/\?path=/), fx.page.click("#save-button")]);
  assert.equal(fs.statSync(path.join(fx.scratch.dir, "exact.txt")).size, 2097152);
});

test("a long text is shown in parts, and a save writes it whole with each change where it was typed", { skip }, async () => {
  // A line longer than a part, with a surrogate pair where a plain cut
  // would fall, then many short lines.
  const long = "a".repeat(16383) + "😀" + "b".repeat(30000);
  const short = Array.from({ length: 10000 }, (_, i) => `line ${i}\n`).join("");
  const file = fx.scratch.write("long.txt", long + "\n" + short);
  await openEditor("long.txt");
  const where = () => fx.page.textContent("#part-where");
  assert.equal(await fx.page.isVisible("#parts"), true);
  assert.match(await where(), /^Part 1 of \d+ · characters 1–16,383$/);
  assert.equal(await fx.page.inputValue("#content"), "a".repeat(16383));

  await fx.page.focus("#content");
  await fx.page.keyboard.press("Alt+PageDown");
  assert.match(await where(), /^Part 2 of \d+ · characters 16,384–/);
  assert.equal((await fx.page.inputValue("#content")).slice(0, 2), "😀");
  assert.equal(await fx.page.textContent("#cursor"), "Ln 1, Col 16384");
  await fx.page.keyboard.type("X");
  assert.equal(await fx.page.textContent("#cursor"), "Ln 1, Col 16385");
  assert.equal(await fx.page.textContent("#lines"), "10001 lines");

  // To the last part by its button; the change in part 2 still counts.
  while (!(await fx.page.isDisabled("#part-next"))) await fx.page.click("#part-next");
  assert.equal(await fx.page.textContent("#state"), "Unsaved changes");
  await fx.page.focus("#content");
  await fx.page.keyboard.press("Control+End");
  assert.equal(await fx.page.textContent("#cursor"), "Ln 10002, Col 1");
  await fx.page.keyboard.type("end");
  await saveWithKeys();
  assert.equal(fs.readFileSync(file, "utf8"), "a".repeat(16383) + "X" + long.slice(16383) + "\n" + short + "end");
  assert.deepEqual(fx.page.problems, []);
});
