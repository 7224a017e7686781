// Takes the README's screenshots in Chromium at the window's two sizes
// (1280x800 at first, 800x600 at least): the listing, the connect page with
// an error, the terminal and a notice. Run under tests/support/with-servers
// (scripts/screenshots does); writes docs/screenshots/*.png.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BASE, SSH, missingSsh, startProgram, launchBrowser, openPage, connect, listingUrl, remoteScratch } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(here, "../../docs/screenshots");
const why = missingSsh();
if (why) {
  console.error(`cannot take screenshots: ${why}`);
  process.exit(1);
}
fs.mkdirSync(out, { recursive: true });

const scratch = remoteScratch("shots");
for (const dir of ["config", "logs", "releases"]) {
  fs.mkdirSync(path.join(scratch.dir, dir));
  fs.chownSync(path.join(scratch.dir, dir), scratch.uid, scratch.gid);
}
scratch.write("README.md", "# Deploy notes\n");
scratch.write("app.conf", "listen 8080\n".repeat(40));
scratch.write("backup.tar.gz", Buffer.alloc(3 * 1024 * 1024, 1));
scratch.write("deploy.sh", "#!/bin/sh\necho deploy\n");
scratch.write("notes.txt", "todo\n");
fs.symlinkSync("releases", path.join(scratch.dir, "current"));

const program = await startProgram();
const browser = await launchBrowser();
try {
  for (const [width, height] of [[1280, 800], [800, 600]]) {
    const size = `${width}x${height}`;
    const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}-${size}.png`) });

    const failed = await openPage(browser, { width, height });
    await failed.page.goto(BASE + "/");
    await failed.page.fill("#host", SSH.host);
    await failed.page.fill("#port", String(SSH.port));
    await failed.page.fill("#username", SSH.user);
    await failed.page.fill("#password", "not the password");
    await failed.page.fill("#profile_name", width === 1280 ? "Web server" : "Build box");
    await failed.page.click("#connect-button");
    await failed.page.waitForSelector("#error-text", { timeout: 20000 });
    await shot(failed.page, "connect-error");
    await failed.context.close();

    const { context, page } = await openPage(browser, { width, height });
    await connect(page);
    await page.goto(listingUrl(scratch.dir));
    await page.waitForSelector("#rows tr");
    await shot(page, "listing");

    await page.fill("#create-name", `todo-${size}.txt`);
    await Promise.all([page.waitForNavigation(), page.click("#create-button")]);
    await page.waitForSelector("#notice:not([hidden])");
    await shot(page, "notice");

    await page.click("#term-toggle");
    for (const command of ["uname -sr", "ls -la ~ | head -5", "systemctl --version | head -1"]) {
      await page.fill("#term-input", command);
      const n = await page.locator("#term-out .term-text").count();
      await page.press("#term-input", "Enter");
      await page.waitForFunction((k) => document.querySelectorAll("#term-out .term-text").length > k, n, { timeout: 20000 });
    }
    await page.fill("#term-input", "journalctl -n 5");
    await page.dispatchEvent("#term-input", "input");
    await shot(page, "terminal");
    await page.click("#term-toggle");
    await context.close();
  }
} finally {
  await browser.close();
  await program.stop();
  scratch.remove();
}
console.log(`screenshots in ${out}`);
