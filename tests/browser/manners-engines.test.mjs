// The connect page's wait and the listing's reports in both engines the
// program meets: Chromium, and its own window's engine (WebKitGTK through
// WebKitWebDriver). The counter must run while the attempt waits, Cancel
// must stop it, a failed attempt keeps what was typed, a create reports
// its outcome from the next listing, and typing that takes a long text past
// 2 MiB is told before a save.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, listingUrl, remoteScratch } from "./harness.mjs";
import { engineMissing, openDriver, connectWith } from "./engines.mjs";

const skipAll = missingSsh();
let program, scratch;

before(async () => {
  if (skipAll) return;
  program = await startProgram();
  scratch = remoteScratch("engines");
  scratch.write("taken.txt", "");
  scratch.write("two-mib.txt", "a".repeat(2097152));
});
after(async () => {
  if (program) await program.stop();
  if (scratch) scratch.remove();
});

for (const engine of ["chromium", "webkit"]) {
  const skip = skipAll || engineMissing(engine);
  describe(engine, () => {
    let d;
    before(async () => { if (!skip) d = await openDriver(engine, { width: 1280, height: 800 }); });
    after(async () => { if (d) await d.close(); });

    test("the attempt counts its seconds, Cancel stops it, and a failed one keeps host, port and user", { skip }, async () => {
      const sockets = new Set();
      const silent = net.createServer((s) => sockets.add(s));
      await new Promise((r) => silent.listen(0, "127.0.0.1", r));
      try {
        await d.goto(BASE + "/");
        await d.fill("#host", "127.0.0.1");
        await d.fill("#port", String(silent.address().port));
        await d.fill("#username", "nobody-here");
        await d.fill("#password", "x");
        await d.click("#connect-button");
        const shown = await d.waitFor(() => {
          const t = document.getElementById("connect-button").textContent;
          return /Connecting \([1-9]\d* s\)/.test(t) && t.replace(/\s+/g, " ").trim();
        }, undefined, "the counter at one second or more");
        assert.match(shown, /Connecting \(\d+ s\)…/);
        await d.click("#connect-cancel");
        await d.waitFor(() => document.getElementById("connect-notice").textContent === "Connecting was cancelled.", undefined, "the cancel notice");
        assert.equal(await d.evaluate(() => document.getElementById("connect-button").disabled), false);

        // A wrong password against the real server: only the password is left to type.
        await d.fill("#host", SSH.host);
        await d.fill("#port", String(SSH.port));
        await d.fill("#username", SSH.user);
        await d.fill("#password", "wrong");
        await d.click("#connect-button");
        await d.waitFor(() => document.getElementById("error-text"), undefined, "the error", 20000);
        assert.deepEqual(await d.evaluate(() => ["host", "port", "username", "password"].map((id) => document.getElementById(id).value)),
          [SSH.host, String(SSH.port), SSH.user, ""]);
        assert.deepEqual(d.problems(), []);
      } finally {
        for (const s of sockets) s.destroy();
        silent.close();
      }
    });

    test("a create reports a taken name before posting and its outcome after", { skip }, async () => {
      await connectWith(d, BASE, SSH);
      await d.goto(listingUrl(scratch.dir));
      await d.fill("#create-name", "taken.txt");
      await d.click("#create-button");
      await d.waitFor(() => document.getElementById("notice-text").textContent === "Could not create “taken.txt”: the name is taken", undefined, "the refusal");
      await d.fill("#create-name", `new-${engine}.txt`);
      await d.navigating(() => d.click("#create-button"));
      const text = await d.waitFor(() => !document.getElementById("notice").hidden && document.getElementById("notice-text").textContent, undefined, "the outcome");
      assert.equal(text, `Created the file “new-${engine}.txt”.`);
      assert.deepEqual(d.problems(), []);
    });

    test("a 2 MiB line opens in parts, and a key that takes it past 2 MiB is told before a save", { skip }, async () => {
      await d.goto(BASE + "/edit/?path=" + encodeURIComponent(scratch.dir + "/two-mib.txt"));
      await d.waitFor(() => document.readyState === "complete" && !document.getElementById("parts").hidden, undefined, "the parts");
      assert.match(await d.evaluate(() => document.getElementById("part-where").textContent), /^Part 1 of 128 · /);
      await d.click("#content");
      await d.keyboard("x");
      await d.waitFor(() => document.getElementById("state").textContent === "Unsaved changes", undefined, "the change");
      await d.click("#save-button");
      const told = await d.waitFor(() => !document.getElementById("save-error").hidden && document.getElementById("save-error-text").textContent, undefined, "the warning");
      assert.match(told, /^Not saved yet: this text is 2\.0 MiB, over the 2 MiB the editor opens\./);
      assert.equal(fs.statSync(path.join(scratch.dir, "two-mib.txt")).size, 2097152);
      assert.deepEqual(d.problems(), []);
    });
  });
}
