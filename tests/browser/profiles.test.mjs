// Where the real program keeps its profiles when APPDATA is not set (as
// `make run` starts it): the user's configuration folder, never the folder
// of the executable. A profile saved through the page lands there, in the
// order the connect page then lists.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage, connect } from "./harness.mjs";

const skip = missingSsh();
let program, browser;
const folders = [];

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

async function saveThroughThePage(names) {
  const { context, page } = await openPage(browser);
  for (const name of names) {
    await connect(page, { profileName: name });
    await Promise.all([page.waitForURL(BASE + "/"), page.click("#disconnect")]);
  }
  const listed = await page.locator(".profile-name").allTextContents();
  assert.deepEqual(page.problems, []);
  await context.close();
  return listed;
}

const cases = [
  { label: "XDG_CONFIG_HOME", env: (dir) => ({ XDG_CONFIG_HOME: dir }), file: (dir) => path.join(dir, "quillmere", "profiles.json") },
  { label: "HOME/.config", env: (dir) => ({ XDG_CONFIG_HOME: undefined, HOME: dir }), file: (dir) => path.join(dir, ".config", "quillmere", "profiles.json") },
];

for (const c of cases) {
  test(`without APPDATA a profile saved on the page lands in ${c.label}`, { skip }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qm-config-"));
    folders.push(dir);
    program = await startProgram({ env: { APPDATA: undefined, ...c.env(dir) } });
    browser = browser || (await launchBrowser());
    try {
      const names = ["zeta", "alpha", "mid"];
      assert.deepEqual(await saveThroughThePage(names), names, "listed in the order they were saved");
      const saved = JSON.parse(fs.readFileSync(c.file(dir), "utf8"));
      assert.deepEqual(Object.keys(saved), names);
      assert.deepEqual(saved.zeta, { host: SSH.host, port: Number(SSH.port), username: SSH.user });
    } finally {
      await program.stop();
      program = null;
    }
  });
}
