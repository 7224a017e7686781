// The listing of a big folder as a virtual list, in Chromium and in the
// program's own engine (WebKitGTK through WebKitWebDriver): only the rows in
// view are in the document, yet scrolling, filter, sort, keyboard focus and
// each row's rename and delete reach every entry; and names holding CR or LF
// are renamed, deleted and created into byte for byte.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, listingUrl, remoteScratch } from "./harness.mjs";
import { engineMissing, openDriver, connectWith } from "./engines.mjs";

const FILES = 3000;
const skipAll = missingSsh();
let program;

before(async () => {
  if (!skipAll) program = await startProgram();
});
after(async () => {
  if (program) await program.stop();
});

// The names as sshd's sftp-server reads them, in the folder's own order
// ("." and ".." are not listed).
function serverOrder(dir) {
  return execFileSync("ls", ["-U", "-A", dir], { encoding: "utf8" })
    .split("\n")
    .filter((n) => n !== "");
}

// A count as the listing writes it, with thousands marks.
const n = (count) => count.toLocaleString("en");
const shownNames = (d) => d.evaluate(() => Array.from(document.querySelectorAll("#rows tr"), (r) => r.dataset.name));

// Scrolls the listing to its end, waits for the row named `name` to be
// drawn and brings it to the middle of the view.
async function scrollTo(d, name) {
  await d.evaluate(() => { const l = document.getElementById("listing"); l.scrollTop = l.scrollHeight; });
  await d.waitFor((n) => Array.from(document.querySelectorAll("#rows tr")).some((r) => r.dataset.name === n), name, `row ${name}`);
  await d.evaluate((n) => Array.from(document.querySelectorAll("#rows tr")).find((r) => r.dataset.name === n).scrollIntoView({ block: "center" }), name);
  await d.waitFor((n) => Array.from(document.querySelectorAll("#rows tr")).some((r) => r.dataset.name === n), name, `row ${name}`);
}

for (const engine of ["chromium", "webkit"]) {
  const skip = skipAll || engineMissing(engine);
  describe(`virtual list in ${engine}`, { skip }, () => {
    let d, big, odd, folded, order;

    before(async () => {
      big = remoteScratch(`big-${engine}`);
      for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(big.dir, `file-${String(i).padStart(5, "0")}.txt`), "x".repeat(i % 50));
      fs.mkdirSync(path.join(big.dir, "a folder"));
      order = serverOrder(big.dir);
      odd = remoteScratch(`odd-${engine}`);
      odd.write("cr\rname.txt", "cr");
      odd.write("lf\nname.txt", "lf");
      odd.write("tab\tname.txt", "tab");
      fs.mkdirSync(path.join(odd.dir, "dir\r\nwith breaks"));
      fs.chownSync(path.join(odd.dir, "dir\r\nwith breaks"), odd.uid, odd.gid);
      // "İ" folds to two characters, so every name after one of these in
      // the filter's folded text lies further on than in the names.
      folded = remoteScratch(`folded-${engine}`);
      for (const n of ["İa-plain.txt", "İİb-Mixed-CASE.TXT", "c-straße.txt", "d-ΟΔΟΣ", "e-tail-ab", "İf-cd-head"]) folded.write(n, "");
      d = await openDriver(engine);
      await connectWith(d, BASE, SSH);
    });
    after(async () => {
      if (d) await d.close();
      if (big) big.remove();
      if (odd) odd.remove();
      if (folded) folded.remove();
    });

    test("only the rows in view are made; scrolling to the end shows the last entry in the server's order", async () => {
      await d.goto(listingUrl(big.dir));
      await d.waitFor(() => document.querySelectorAll("#rows tr").length > 0);
      assert.equal(await d.evaluate(() => document.getElementById("count").textContent), `${n(order.length)} items`);
      const first = await shownNames(d);
      assert.ok(first.length > 10 && first.length < 200, `${first.length} rows in the document`);
      assert.deepEqual(first, order.slice(0, first.length));
      // The table is as tall as all the rows would be.
      const tall = await d.evaluate(() => document.getElementById("files").getBoundingClientRect().height);
      assert.ok(tall > order.length * 30, `table ${tall}px for ${order.length} rows`);

      await d.evaluate(() => { const l = document.getElementById("listing"); l.scrollTop = l.scrollHeight; });
      await d.waitFor((n) => Array.from(document.querySelectorAll("#rows tr")).some((r) => r.dataset.name === n), order[order.length - 1]);
      const last = await shownNames(d);
      assert.ok(last.length < 200);
      assert.deepEqual(last, order.slice(order.length - last.length));
      const row = await d.evaluate((n) => {
        const r = Array.from(document.querySelectorAll("#rows tr")).find((x) => x.dataset.name === n);
        const box = r.getBoundingClientRect(), view = document.getElementById("listing").getBoundingClientRect();
        return { inView: box.top >= view.top && box.bottom <= view.bottom + 1, size: r.querySelector(".c-size").title, href: r.querySelector("a.entry").getAttribute("href") };
      }, order[order.length - 1]);
      assert.equal(row.inView, true);
      const lastName = order[order.length - 1];
      assert.equal(row.href, (lastName === "a folder" ? "/explorer/?path=" : "/edit/?path=") + big.dir + "/" + encodeURIComponent(lastName).replace(/%2F/g, "/"));
    });

    test("the filter finds an entry far down with each keystroke; sorting orders all entries and cycles back", async () => {
      await d.goto(listingUrl(big.dir));
      const target = "file-02987.txt";
      await d.fill("#filter", "02987");
      await d.waitFor(() => document.querySelectorAll("#rows tr").length === 1);
      assert.deepEqual(await shownNames(d), [target]);
      assert.equal(await d.evaluate(() => document.getElementById("count").textContent), `1 of ${n(order.length)} items`);
      await d.fill("#filter", "no such entry");
      await d.waitFor(() => !document.getElementById("no-match").hidden);
      await d.press("#filter", "Escape");
      await d.waitFor(() => document.querySelectorAll("#rows tr").length > 1);

      // Name, descending, by the page's collation: the end of the list is the smallest name.
      await d.click('.sort[data-key="name"]');
      await d.click('.sort[data-key="name"]');
      const byName = [...order].sort(new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }).compare).reverse();
      const top = await shownNames(d);
      assert.deepEqual(top, byName.slice(0, top.length));
      await d.evaluate(() => { const l = document.getElementById("listing"); l.scrollTop = l.scrollHeight; });
      await d.waitFor((n) => Array.from(document.querySelectorAll("#rows tr")).some((r) => r.dataset.name === n), byName[byName.length - 1]);
      const end = await shownNames(d);
      assert.deepEqual(end, byName.slice(byName.length - end.length));
      await d.click('.sort[data-key="name"]');
      await d.evaluate(() => { document.getElementById("listing").scrollTop = 0; });
      await d.waitFor((n) => document.querySelector("#rows tr") && document.querySelector("#rows tr").dataset.name === n, order[0]);
      assert.equal(await d.evaluate(() => document.querySelector('th[aria-sort]')), null);
    });

    test("the filter matches within one name at a time, case folded as each name alone", async () => {
      await d.goto(listingUrl(folded.dir));
      const names = serverOrder(folded.dir);
      await d.waitFor((n) => document.querySelectorAll("#rows tr").length === n, names.length);
      // A piece of every name; the end of one name and the start of the
      // next (one text would hold them side by side); a "/"; case.
      const needles = [...names.map((n) => n.slice(2, 7)), names[0].slice(-3) + names[1].slice(0, 3),
        "b/e", "/", "İ", "i", "case", "TXT", "STRASSE", "ß", "σ", "ς", " head "];
      for (const needle of needles) {
        const want = names.filter((n) => n.toLowerCase().includes(needle.trim().toLowerCase()));
        await d.fill("#filter", needle);
        if (want.length === 0) await d.waitFor(() => !document.getElementById("no-match").hidden, undefined, `no match for ${needle}`);
        else await d.waitFor((k) => document.getElementById("count").textContent.startsWith(k + " "), want.length, `${want.length} rows for ${needle}`);
        assert.deepEqual(want.length ? await shownNames(d) : [], want, JSON.stringify(needle));
      }
    });

    test("the keyboard moves the focus through rows that were not drawn yet", async () => {
      await d.goto(listingUrl(big.dir));
      await d.waitFor(() => document.querySelector("#rows a.entry"));
      await d.evaluate(() => document.querySelector("#rows a.entry").focus());
      await d.keyboard("ArrowDown");
      await d.keyboard("ArrowDown");
      assert.equal(await d.evaluate(() => document.activeElement.closest("tr").dataset.name), order[2]);
      await d.keyboard("End");
      const focused = await d.evaluate(() => {
        const row = document.activeElement.closest("tr");
        const box = row.getBoundingClientRect(), view = document.getElementById("listing").getBoundingClientRect();
        return { name: row.dataset.name, inView: box.top >= view.top && box.bottom <= view.bottom + 1, link: document.activeElement.matches("a.entry") };
      });
      assert.deepEqual(focused, { name: order[order.length - 1], inView: true, link: true });
      await d.keyboard("ArrowUp");
      assert.equal(await d.evaluate(() => document.activeElement.closest("tr").dataset.name), order[order.length - 2]);
      await d.keyboard("Home");
      assert.equal(await d.evaluate(() => document.activeElement.closest("tr").dataset.name), order[0]);
    });

    test("rename and delete of a row far down change that entry on the server", async () => {
      await d.goto(listingUrl(big.dir));
      const far = order[order.length - 5];
      await scrollTo(d, far);
      const row = `#rows tr[data-name="${far}"]`;
      await d.click(`${row} .act.rename`);
      await d.fill(`${row} input[name="new_name"]`, "renamed far down.txt");
      await d.navigating(() => d.press(`${row} input[name="new_name"]`, "Enter"));
      assert.equal(fs.existsSync(path.join(big.dir, far)), false);
      assert.equal(fs.existsSync(path.join(big.dir, "renamed far down.txt")), true);

      const gone = order[order.length - 10];
      await scrollTo(d, gone);
      await d.click(`#rows tr[data-name="${gone}"] .delete-form button`);
      await d.waitFor(() => document.getElementById("confirm").open);
      assert.match(await d.evaluate(() => document.getElementById("confirm-text").textContent), new RegExp(`“${gone.replace(".", "\\.")}” will be removed`));
      await d.navigating(() => d.click("#confirm-ok"));
      assert.equal(fs.existsSync(path.join(big.dir, gone)), false);
      assert.equal(await d.evaluate(() => document.getElementById("count").textContent), `${n(order.length - 1)} items`);
    });

    test("an upload onto a name far down, not drawn yet, asks first", { skip: engine !== "chromium" && "picks files through playwright" }, async () => {
      await d.goto(listingUrl(big.dir));
      await d.waitFor(() => document.querySelectorAll("#rows tr").length > 0);
      const far = order[order.length - 3];
      const before = fs.readFileSync(path.join(big.dir, far));
      assert.equal(await d.evaluate((n) => Array.from(document.querySelectorAll("#rows tr")).some((r) => r.dataset.name === n), far), false);
      await d.page.setInputFiles("#upload-input", { name: far, mimeType: "text/plain", buffer: Buffer.from("replaced") });
      await d.page.waitForSelector("#replace[open]");
      assert.equal(await d.page.textContent("#replace-title"), `Replace “${far}”?`);
      await d.page.click("#replace-skip");
      assert.equal(await d.evaluate(() => document.getElementById("uploads").hidden), true);
      assert.deepEqual(fs.readFileSync(path.join(big.dir, far)), before);
    });

    test("names with CR, LF and tabs are shown, renamed, deleted and created into exactly", async () => {
      await d.goto(listingUrl(odd.dir));
      await d.waitFor(() => document.querySelectorAll("#rows tr").length >= 4);
      const names = await shownNames(d);
      for (const n of ["cr\rname.txt", "lf\nname.txt", "tab\tname.txt", "dir\r\nwith breaks"]) assert.ok(names.includes(n), JSON.stringify(n));

      const byName = (n) => d.evaluate((x) => Array.from(document.querySelectorAll("#rows tr")).findIndex((r) => r.dataset.name === x) + 1, n);
      const cr = await byName("cr\rname.txt");
      await d.click(`#rows tr:nth-child(${cr}) .act.rename`);
      await d.fill(`#rows tr:nth-child(${cr}) input[name="new_name"]`, "was cr.txt");
      await d.navigating(() => d.press(`#rows tr:nth-child(${cr}) input[name="new_name"]`, "Enter"));
      assert.equal(fs.readFileSync(path.join(odd.dir, "was cr.txt"), "utf8"), "cr");
      assert.equal(fs.existsSync(path.join(odd.dir, "cr\rname.txt")), false);

      const lf = await byName("lf\nname.txt");
      await d.click(`#rows tr:nth-child(${lf}) .delete-form button`);
      await d.waitFor(() => document.getElementById("confirm").open);
      await d.navigating(() => d.click("#confirm-ok"));
      assert.equal(fs.existsSync(path.join(odd.dir, "lf\nname.txt")), false);
      assert.equal(fs.existsSync(path.join(odd.dir, "tab\tname.txt")), true);

      // Into the folder whose name holds CR LF, through its link.
      const folder = await byName("dir\r\nwith breaks");
      await d.navigating(() => d.click(`#rows tr:nth-child(${folder}) a.entry`));
      await d.fill("#create-name", "made inside.txt");
      await d.navigating(() => d.click("#create-button"));
      assert.equal(fs.existsSync(path.join(odd.dir, "dir\r\nwith breaks", "made inside.txt")), true);
      assert.deepEqual(await shownNames(d), ["made inside.txt"]);
      if (d.collectErrors) await d.collectErrors();
      assert.deepEqual(d.problems(), []);
    });
  });
}
