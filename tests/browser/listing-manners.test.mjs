// The listing's manners in real Chromium against the test sshd: what create,
// rename, delete and download did, the 2 MiB limit on rows, owner names, the
// row menu, the location and the keys of a file manager, the kept sort, and
// the terminal's honesty about where and as whom commands run.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage, connect, listingUrl, remoteScratch } from "./harness.mjs";

const skip = missingSsh();
let program, browser, scratch, context, page;

function mkdir(relative) {
  const dir = path.join(scratch.dir, relative);
  fs.mkdirSync(dir, { recursive: true });
  fs.chownSync(dir, scratch.uid, scratch.gid);
  return dir;
}

before(async () => {
  if (skip) return;
  scratch = remoteScratch("manners");
  scratch.write("a.txt", "a\n");
  scratch.write("b.txt", "b\n");
  scratch.write("big.bin", Buffer.alloc(2097153, 0x61));
  scratch.write("exact.bin", Buffer.alloc(2097152, 0x62));
  mkdir("sub");
  scratch.write("sub/zz.txt", "z");
  scratch.write("sub/aa.txt", "a");
  // Enough files that the remote removal outlasts the redirect's listing.
  const heavy = mkdir("heavy");
  for (let i = 0; i < 30000; i++) fs.writeFileSync(path.join(heavy, `f${i}`), "");
  const locked = mkdir("locked");
  fs.chmodSync(locked, 0o555);
  program = await startProgram();
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, { width: 1280, height: 800 }));
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
  await connect(page);
});
after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (scratch) {
    fs.chmodSync(path.join(scratch.dir, "locked"), 0o755);
    scratch.remove();
  }
});

const notice = () => page.textContent("#notice-text");
// Script errors and policy violations of this test; the console's own note
// of a refused download (status 500) is what that test expects.
// A refused download (500, or 400 for a file over the limit) is logged by
// the browser itself; the notice tells the user.
const problems = () => page.problems.filter((p) => !/^Failed to load resource: the server responded with a status of (500|400)/.test(p));
const row = (name) => page.locator(`#rows tr[data-name="${name}"]`);
async function waitNotice(pattern, timeout = 10000) {
  await page.waitForFunction((source) => {
    const n = document.getElementById("notice");
    return !n.hidden && new RegExp(source).test(document.getElementById("notice-text").textContent);
  }, pattern.source, { timeout });
  return notice();
}
function countPosts() {
  const seen = { posts: 0 };
  page.on("request", (r) => { if (r.method() === "POST") seen.posts += 1; });
  return seen;
}

test("create, rename and delete say what happened; taken names are refused before posting", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  const seen = countPosts();

  await page.fill("#create-name", "a.txt");
  await page.click("#create-button");
  assert.equal(await notice(), "Could not create “a.txt”: the name is taken");
  assert.equal(seen.posts, 0);

  await page.fill("#create-name", "new.txt");
  await Promise.all([page.waitForNavigation(), page.click("#create-button")]);
  assert.equal(await waitNotice(/Created/), "Created the file “new.txt”.");

  // A folder this account may not write: the listing shows no new entry.
  await page.goto(listingUrl(path.join(scratch.dir, "locked")));
  await page.fill("#create-name", "nope");
  await page.selectOption("#create-kind", "dir");
  await Promise.all([page.waitForNavigation(), page.click("#create-button")]);
  assert.match(await waitNotice(/Could not/), /^Could not create “nope”\./);

  await page.goto(listingUrl(scratch.dir));
  const before = seen.posts;
  await row("a.txt").locator(".act.rename").click();
  await page.fill('#rows tr[data-name="a.txt"] input[name="new_name"]', "b.txt");
  await page.press('#rows tr[data-name="a.txt"] input[name="new_name"]', "Enter");
  assert.equal(await notice(), "Rename failed: “b.txt” exists");
  assert.equal(seen.posts, before);
  assert.ok(fs.existsSync(path.join(scratch.dir, "a.txt")));

  await page.fill('#rows tr[data-name="a.txt"] input[name="new_name"]', "c.txt");
  await Promise.all([page.waitForNavigation(), page.press('#rows tr[data-name="a.txt"] input[name="new_name"]', "Enter")]);
  assert.equal(await waitNotice(/Renamed/), "Renamed “a.txt” to “c.txt”.");

  await row("c.txt").locator(".delete-form button").click();
  await Promise.all([page.waitForNavigation(), page.click("#confirm-ok")]);
  assert.equal(await waitNotice(/Deleted/), "Deleted “c.txt”.");

  // A folder: marked while the remote removal runs, gone when it has ended.
  await row("heavy").locator(".delete-form button").click();
  await Promise.all([page.waitForNavigation(), page.click("#confirm-ok")]);
  const first = await waitNotice(/Delet/);
  assert.match(first, /^(Deleting “heavy”…|Deleted “heavy”\.)$/);
  if (first.startsWith("Deleting")) assert.match(await row("heavy").getAttribute("class"), /deleting/);
  await waitNotice(/^Deleted/, 60000);
  assert.equal(await row("heavy").count(), 0);
  assert.equal(fs.existsSync(path.join(scratch.dir, "heavy")), false);
  assert.deepEqual(problems(), []);
});

test("downloads: a refusal is a notice on the listing, success says where, and rows over 2 MiB keep their links, refused by the server", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  const url = page.url();

  // Over the limit: marked, with the links every file has; the handlers
  // refuse it with their own texts.
  assert.equal(await row("big.bin").locator(".limit").textContent(), "over the 2 MiB limit");
  assert.equal(await row("big.bin").locator("a.download").count(), 1);
  await row("big.bin").locator("a.download").click();
  await page.waitForFunction(() => /File too large to download\./.test(document.getElementById("notice-text").textContent),
    null, { timeout: 20000 });
  assert.equal(page.url(), url);
  await Promise.all([page.waitForURL(/\/edit\//), row("big.bin").locator("a.entry").click()]);
  assert.match(await page.textContent("body"), /File too large to edit safely\./);
  await page.goto(url);
  // Exactly 2 MiB is within it.
  assert.equal(await row("exact.bin").locator(".limit").count(), 0);
  assert.equal(await row("exact.bin").locator("a.download").count(), 1);

  // The account without sudo meets a file only root may read: the server
  // refuses it after its sudo copy failed, and the window keeps the listing.
  const shared = fs.mkdtempSync("/tmp/qm-refused-");
  fs.chmodSync(shared, 0o755);
  fs.writeFileSync(path.join(shared, "root-only.txt"), "secret\n", { mode: 0o600 });
  const plain = await openPage(browser);
  try {
    await connect(plain.page, { user: SSH.plainUser, password: SSH.plainPassword });
    await plain.page.goto(listingUrl(shared));
    await plain.page.click('#rows tr[data-name="root-only.txt"] a.download');
    await plain.page.waitForFunction(() => /Could not download/.test(document.getElementById("notice-text").textContent),
      null, { timeout: 20000 });
    const refused = await plain.page.textContent("#notice-text");
    assert.match(refused, /^Could not download “root-only\.txt”: /);
    assert.equal(/\.quillmere-[0-9a-f]/.test(refused), false, `no staging name in: ${refused}`);
    assert.equal(decodeURIComponent(new URL(plain.page.url()).searchParams.get("path")), shared);
  } finally {
    await plain.context.close();
    fs.rmSync(shared, { recursive: true, force: true });
  }

  const [download] = await Promise.all([page.waitForEvent("download"), row("b.txt").locator("a.download").click()]);
  assert.equal(download.suggestedFilename(), "b.txt");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), "b\n");
  // The page cannot know what the browser did with the bytes: it says whose turn it is.
  assert.match(await waitNotice(/Handed/), /^Handed “b\.txt” \(2 B\) to the browser to save: its downloads show where it went\.$/);
  assert.deepEqual(problems(), []);
});

test("the row menu offers Open, Edit, Download, Rename, Delete and Copy path, by mouse and by key", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  const items = () => page.$$eval("#row-menu button", (bs) => bs.map((b) => ({ label: b.firstChild.textContent, on: !b.disabled })));

  await row("b.txt").locator(".c-perm").click({ button: "right" });
  assert.equal(await page.isVisible("#row-menu"), true);
  assert.deepEqual(await items(), ["Open", "Edit", "Download", "Rename", "Delete", "Copy path"].map((label) => ({ label, on: true })));
  await page.click('#row-menu [data-do="copy"]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), path.join(scratch.dir, "b.txt"));
  assert.equal(await page.isVisible("#row-menu"), false);

  // From the keyboard on a folder: Edit and Download are not for folders.
  await row("sub").locator("a.entry").focus();
  await page.keyboard.press("Shift+F10");
  assert.deepEqual((await items()).map((i) => i.on), [true, false, false, true, true, true]);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#row-menu"), false);
  assert.equal(await page.evaluate(() => document.activeElement.closest("tr").dataset.name), "sub");

  await row("big.bin").locator(".c-perm").click({ button: "right" });
  assert.match(await page.textContent('#row-menu [data-do="edit"]'), /over the 2 MiB limit/);
  await page.keyboard.press("Escape");

  await row("sub").locator(".c-perm").click({ button: "right" });
  await Promise.all([page.waitForURL(/path=.*sub$/), page.click('#row-menu [data-do="open"]')]);
  assert.deepEqual(problems(), []);
});

test("location, Refresh, Home and keys move like a file manager, and a chosen sort is kept across folders", { skip }, async () => {
  await page.goto(BASE + "/explorer/");
  // Home is one labelled click away from the first listing.
  assert.equal((await page.textContent("#home-link")).trim(), "Home");
  assert.equal(await page.getAttribute("#home-link", "href"), "/explorer/?path=" + path.dirname(scratch.dir));

  await page.goto(listingUrl(scratch.dir));
  assert.equal(await page.getAttribute("#refresh", "href"), "/explorer/?path=" + scratch.dir);

  // Ctrl+L, then a typed path and Enter.
  await page.keyboard.press("Control+L");
  assert.equal(await page.inputValue("#location-input"), scratch.dir);
  assert.equal(await page.evaluate(() => document.activeElement.id), "location-input");
  await page.fill("#location-input", path.join(scratch.dir, "sub"));
  await Promise.all([page.waitForNavigation(), page.press("#location-input", "Enter")]);
  assert.equal(await page.textContent("#crumbs li:last-child a"), "sub");
  // Clicking the breadcrumb's end edits it; Escape gives the breadcrumb back.
  await page.click("#crumbs li:last-child a");
  assert.equal(await page.isVisible("#location-input"), true);
  await page.press("#location-input", "Escape");
  assert.equal(await page.isVisible("#crumbs"), true);

  // Arrow keys reach the rows, Enter opens, Backspace goes up.
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.closest("tr")?.dataset.name), "zz.txt");
  await page.keyboard.press("Backspace");
  await page.waitForURL((u) => u.searchParams.get("path") === scratch.dir);
  await page.keyboard.press("ArrowDown");
  while (await page.evaluate(() => document.activeElement.closest("tr")?.dataset.name) !== "sub") await page.keyboard.press("ArrowDown");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.match(page.url(), /sub$/);

  // Owner and group: the numbers, with the names beside them.
  const owner = row("zz.txt").locator("td").nth(4);
  assert.equal(await owner.textContent(), `${scratch.uid} ${SSH.user}`);
  assert.equal(await owner.getAttribute("title"), `user id ${scratch.uid} (${SSH.user})`);
  assert.match(await row("zz.txt").locator("td").nth(5).textContent(), new RegExp(`^${scratch.gid} `));
  assert.match(await row("zz.txt").locator("td").nth(5).getAttribute("title"), new RegExp(`^group id ${scratch.gid} `));

  // The server's order first; a chosen sort then follows into other folders.
  const names = () => page.$$eval("#rows tr", (rows) => rows.map((r) => r.dataset.name));
  await page.click('.sort[data-key="name"]');
  assert.deepEqual(await names(), ["aa.txt", "zz.txt"]);
  await page.click('.sort[data-key="name"]');
  assert.deepEqual(await names(), ["zz.txt", "aa.txt"]);
  await page.goto(listingUrl(scratch.dir));
  assert.equal(await page.getAttribute('th:has(.sort[data-key="name"])', "aria-sort"), "descending");
  const shown = await names();
  assert.deepEqual(shown, [...shown].sort((x, y) => y.localeCompare(x, undefined, { numeric: true, sensitivity: "base" })));
  await page.click('.sort[data-key="name"]');  // back to the server's order, kept as well
  await page.goto(listingUrl(path.join(scratch.dir, "sub")));
  assert.equal(await page.getAttribute('th:has(.sort[data-key="name"])', "aria-sort"), null);
  assert.deepEqual(problems(), []);
});

test("the terminal says where and as whom commands run, and a running command can be cancelled", { skip }, async () => {
  await page.goto(listingUrl(scratch.dir));
  await page.click("#term-toggle");
  assert.match(await page.textContent("#term-where"), /:~$/);
  const welcome = await page.textContent("#term-welcome");
  assert.match(welcome, /Output arrives when the command ends/);
  assert.match(welcome, /15 s/);

  await page.fill("#term-input", "systemctl --version");
  await page.dispatchEvent("#term-input", "input");
  assert.equal(await page.isVisible("#term-root-hint"), true, "marked before it runs");
  await page.press("#term-input", "Enter");
  const last = page.locator("#term-out .term-entry").last();
  await last.locator(".term-text").waitFor({ timeout: 20000 });
  assert.equal(await last.locator(".term-root").textContent(), "runs as root");
  await page.fill("#term-input", "echo plain");
  await page.dispatchEvent("#term-input", "input");
  assert.equal(await page.isVisible("#term-root-hint"), false);

  await page.press("#term-input", "Enter");
  await page.locator("#term-out .term-entry").last().locator(".term-text").waitFor();
  assert.equal(await page.locator("#term-out .term-entry").last().locator(".term-root").count(), 0);

  await page.fill("#term-input", "sleep 30");
  await page.press("#term-input", "Enter");
  const running = page.locator("#term-out .term-entry").last();
  await running.locator(".term-stop").click();
  // The page stopped waiting; nothing tells it the remote command ended.
  assert.equal(await running.locator(".term-text").textContent(), "Cancelled: the server is ending the command.");
  assert.equal(await page.textContent("#term-status"), "");
  assert.deepEqual(problems(), []);
});
