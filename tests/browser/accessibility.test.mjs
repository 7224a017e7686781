// The pages' accessibility in real Chromium against the test sshd: axe-core
// finds nothing critical or serious in any state of any page, in the light
// and the dark theme; the focus shows at 3:1 or more against what was there;
// at 200 % zoom names stay readable; and a screen reader learns how many
// rows the virtual list holds and where each drawn row stands.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, SSH, missingSsh, listingUrl, signedInPage, openPage } from "./harness.mjs";
import { axeViolations, focusChange } from "./a11y.mjs";

const skip = missingSsh();
const FILES = 1100;
const fx = signedInPage({
  skip,
  label: "a11y",
  prepare: (scratch) => {
    scratch.write("notes.txt", "some notes\n");
    scratch.write("quarterly-report-2024.txt", "figures\n");
    fs.mkdirSync(path.join(scratch.dir, "many"));
    fs.chownSync(path.join(scratch.dir, "many"), scratch.uid, scratch.gid);
    for (let i = 0; i < FILES; i++) scratch.write(`many/file-${String(i).padStart(4, "0")}.txt`, "");
  },
});
const page = () => fx.page;
const many = () => fx.scratch.dir + "/many";

async function openListing(dir = fx.scratch.dir) {
  await page().goto(listingUrl(dir));
  await page().waitForSelector("#rows tr");
}

// The impacts that stop a user; lesser findings are kept in the message.
async function assertAxeClean(label) {
  const found = await axeViolations(page());
  const blocking = found.filter((v) => v.impact === "critical" || v.impact === "serious" || v.id === "page-has-heading-one");
  assert.deepEqual(blocking.map((v) => v.text), [], `${label}: ${found.map((v) => v.text).join("\n")}`);
}

describe("axe-core finds nothing critical or serious", { skip }, () => {
  for (const scheme of ["light", "dark"]) {
    test(`in each state of each page, ${scheme} theme`, async () => {
      const p = page();
      await p.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      try {
        await openListing();
        await assertAxeClean("listing");

        await p.click("#term-toggle");
        await p.waitForSelector("#term-input:visible");
        await p.focus('#rows tr[data-name="notes.txt"] a.entry');
        await p.keyboard.press("Shift+F10");
        await p.waitForSelector("#row-menu:not([hidden])");
        await p.hover('#row-menu [data-do="edit"]');
        await assertAxeClean("listing with the terminal and the row menu open");
        await p.keyboard.press("Escape");
        await p.click("#term-toggle");

        await p.click('#rows tr[data-name="notes.txt"] .delete-form button');
        await p.waitForSelector("#confirm[open]");
        await assertAxeClean("listing asking to delete");
        await p.click("#confirm-cancel");

        await p.setInputFiles("#upload-input", [
          { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") },
          { name: "quarterly-report-2024.txt", mimeType: "text/plain", buffer: Buffer.from("x") },
        ]);
        await p.waitForSelector("#replace[open]");
        await assertAxeClean("listing asking to replace an upload");
        await p.keyboard.press("Escape");
        await p.waitForSelector("#notice:not([hidden])");

        await p.fill("#filter", "no such name");
        await assertAxeClean("listing with nothing matching");

        await p.goto(listingUrl(fx.scratch.dir + "/missing"));
        await assertAxeClean("listing of a folder that cannot be opened");

        await p.goto(BASE + "/edit/?path=" + encodeURIComponent(fx.scratch.dir + "/notes.txt"));
        await p.waitForSelector("#content");
        await assertAxeClean("editor");
        await p.fill("#content", "changed\n");
        await assertAxeClean("editor with unsaved changes");
        p.once("dialog", (d) => d.accept());
        await p.goto(BASE + "/edit/?path=" + encodeURIComponent(fx.scratch.dir));
        await assertAxeClean("editor refusing a folder");

        // The connect page, signed out in a page of its own.
        const { context, page: other } = await openPage(fx.browser);
        try {
          await other.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
          await other.goto(BASE + "/");
          const found = async (label) => {
            const all = await axeViolations(other);
            const blocking = all.filter((v) => v.impact === "critical" || v.impact === "serious" || v.id === "page-has-heading-one");
            assert.deepEqual(blocking.map((v) => v.text), [], label);
          };
          await found("connect page");
          await other.fill("#host", SSH.host);
          await other.fill("#port", String(SSH.port));
          await other.fill("#username", SSH.user);
          await other.fill("#password", "not the password");
          await other.click("#connect-button");
          await other.waitForSelector("#error", { timeout: 30000 });
          await found("connect page with an error");
        } finally {
          await context.close();
        }
        assert.deepEqual(p.problems, []);
      } finally {
        await p.emulateMedia({ colorScheme: "light", reducedMotion: null });
      }
    });
  }
});

describe("the focus shows at 3:1 or more against its surroundings", { skip }, () => {
  // Each case: where, what takes the focus, and (for a menu item) how.
  const focusable = (selector) => ({
    box: () => page().locator(selector).first().boundingBox(),
    focus: async () => { await page().keyboard.press("Shift"); await page().locator(selector).first().focus(); },
    blur: () => page().evaluate(() => document.activeElement && document.activeElement.blur()),
  });
  const row = {
    box: () => page().locator('#rows tr[data-name="notes.txt"]').boundingBox(),
    focus: focusable('#rows tr[data-name="notes.txt"] a.entry').focus,
    blur: focusable("body").blur,
  };
  const menuItem = {
    // The menu opens with its first item focused; the second one takes it
    // away and gives it back.
    prepare: async () => {
      await page().keyboard.press("Shift");
      await page().focus('#rows tr[data-name="notes.txt"] a.entry');
      await page().keyboard.press("Shift+F10");
      await page().waitForSelector("#row-menu:not([hidden])");
    },
    box: () => page().locator('#row-menu [data-do="open"]').boundingBox(),
    focus: () => page().keyboard.press("ArrowUp"),
    blur: () => page().keyboard.press("ArrowDown"),
  };
  const CASES = [
    ["the filter", "listing", focusable("#filter")],
    ["a button", "listing", focusable("#create-button")],
    ["the primary button", "listing", focusable("#upload-button")],
    ["a column header", "listing", focusable('.sort[data-key="name"]')],
    ["the current folder's crumb", "listing", focusable("#crumbs li:last-child a")],
    ["a row", "listing", row],
    ["an item of the row menu", "listing", menuItem],
    ["the terminal's toggle", "listing", focusable("#term-toggle")],
    ["a field of the connect form", "connect", focusable("#host")],
    ["the Connect button", "connect", focusable("#connect-button")],
    ["the editor's Save", "editor", focusable("#save-button")],
  ];
  for (const scheme of ["light", "dark"]) {
    test(`on each kind of control, ${scheme} theme`, async () => {
      const p = page();
      await p.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const short = [];
      try {
        for (const [what, where, how] of CASES) {
          if (where === "listing") await openListing();
          else if (where === "editor") await p.goto(BASE + "/edit/?path=" + encodeURIComponent(fx.scratch.dir + "/notes.txt"));
          else await p.goto(BASE + "/?host=example.org");
          await p.mouse.move(0, p.viewportSize().height - 1);
          if (how.prepare) await how.prepare();
          const box = await how.box();
          const { changed, perimeter } = await focusChange(p, box, how);
          // At least as many pixels as a solid line around the element.
          if (changed < perimeter) short.push(`${what}: ${changed} pixels changed by 3:1, fewer than its perimeter ${perimeter}`);
        }
      } finally {
        await p.emulateMedia({ colorScheme: "light", reducedMotion: null });
      }
      assert.deepEqual(short, []);
    });
  }
});

test("at 200 % zoom (640 CSS px) names stay whole, and the lesser columns give way", { skip }, async () => {
  const p = page();
  const shown = () => p.evaluate(() => ({
    nameWhole: (() => {
      const name = document.querySelector('#rows tr[data-name="quarterly-report-2024.txt"] .fname');
      return name.scrollWidth <= name.clientWidth;
    })(),
    headers: Array.from(document.querySelectorAll("#files th"), (th) => th.offsetWidth > 0 && getComputedStyle(th).visibility === "visible" ? th.textContent.trim() : null).filter(Boolean),
  }));
  try {
    await p.setViewportSize({ width: 640, height: 400 });
    await openListing();
    const narrow = await shown();
    assert.equal(narrow.nameWhole, true, "the name is cut short");
    assert.deepEqual(narrow.headers, ["Name", "Size", "Owner", "Actions"]);
  } finally {
    await p.setViewportSize({ width: 1280, height: 800 });
  }
  await openListing();
  assert.deepEqual((await shown()).headers, ["Name", "Size", "Modified", "Permissions", "Owner", "Group", "Actions"]);
});

test("the virtual list tells its row count and each drawn row's place; a filter's result is announced", { skip }, async () => {
  const p = page();
  await openListing(many());
  const rows = () => p.evaluate(() => ({
    count: document.getElementById("files").getAttribute("aria-rowcount"),
    header: document.querySelector("#files thead tr").getAttribute("aria-rowindex"),
    drawn: Array.from(document.querySelectorAll("#rows tr"), (r) => [r.dataset.name, r.getAttribute("aria-rowindex")]),
  }));
  // The rows are in the server's order: their place is that of the sorted names.
  await p.click('.sort[data-key="name"]');
  let seen = await rows();
  assert.equal(seen.count, String(FILES + 1));
  assert.equal(seen.header, "1");
  assert.ok(seen.drawn.length < 200);
  seen.drawn.forEach(([name, index]) => assert.equal(index, String(Number(name.slice(5, 9)) + 2), name));

  await p.evaluate(() => { const l = document.getElementById("listing"); l.scrollTop = l.scrollHeight; });
  await p.waitForFunction(() => document.querySelector("#rows tr:last-child").dataset.name === "file-1099.txt");
  seen = await rows();
  assert.deepEqual(seen.drawn[seen.drawn.length - 1], ["file-1099.txt", String(FILES + 1)]);

  await p.fill("#filter", "file-001");
  // Scrolled past what is left, the rows come back with the next frame.
  await p.waitForFunction(() => document.querySelectorAll("#rows tr").length === 10);
  seen = await rows();
  assert.equal(seen.count, "11");
  assert.deepEqual(seen.drawn.map(([, index]) => index), ["2", "3", "4", "5", "6", "7", "8", "9", "10", "11"]);
  const announced = () => p.evaluate(() => Array.from(document.querySelectorAll('[role="status"], [aria-live="polite"]'), (n) => n.textContent.trim()));
  assert.ok((await announced()).includes("10 of 1,100 items"), JSON.stringify(await announced()));
  await p.fill("#filter", "");
  assert.ok((await announced()).includes("1,100 items"));
  await p.click('.sort[data-key="name"]');
  await p.click('.sort[data-key="name"]');
});
