// The name a download is saved under, as real Chromium reads the server's
// Content-Disposition: a remote file name cannot add parameters of its own
// (once it made the save dialog propose ".bashrc"), and bidirectional
// controls that would show another extension are gone.

import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE, missingSsh, signedInPage } from "./harness.mjs";

const skip = missingSsh();
const fx = signedInPage({ skip, label: "names" });

async function suggestedName(file) {
  const url = BASE + "/download/?path=" + encodeURIComponent(file);
  const [download] = await Promise.all([
    fx.page.waitForEvent("download"),
    fx.page.evaluate((href) => {
      const a = document.createElement("a");
      a.href = href;
      document.body.append(a);
      a.click();
      a.remove();
    }, url),
  ]);
  const name = download.suggestedFilename();
  await download.cancel();
  return name;
}

test("a file name cannot choose the name the download is saved under", { skip }, async () => {
  const injecting = fx.scratch.write("x\"; filename*=UTF-8''.bashrc; y=\".txt", "q");
  const name = await suggestedName(injecting);
  assert.notEqual(name, ".bashrc");
  assert.ok(name.startsWith("x") && name.endsWith(".txt"), name);
  assert.ok(name.includes("bashrc"), name);  // the name's own text, whole

  const reversed = fx.scratch.write("invoice\u202Etxt.exe", "q");
  assert.equal(await suggestedName(reversed), "invoicetxt.exe");

  const plain = fx.scratch.write("report ü.txt", "q");
  assert.equal(await suggestedName(plain), "report ü.txt");
});
