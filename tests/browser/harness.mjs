// Shared pieces of the browser tests: starts the program (whose server listens
// on 127.0.0.1:8765), drives a headless Chromium through playwright-core, and
// prepares remote fixtures for the test accounts of tests/support/with-servers.
// The program and the browser are owned by the test file that started them and
// are stopped by pid when it ends.

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BASE = "http://127.0.0.1:8765";
export const PROGRAM = process.env.QM_PROGRAM || path.resolve(here, "../../build/quillmere");

export const SSH = process.env.QM_SSH_PORT
  ? {
      host: process.env.QM_SSH_HOST || "127.0.0.1",
      port: process.env.QM_SSH_PORT,
      user: process.env.QM_SUDO_USER,
      password: process.env.QM_SUDO_PASSWORD,
      plainUser: process.env.QM_PLAIN_USER,
      plainPassword: process.env.QM_PLAIN_PASSWORD,
    }
  : null;

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export const CHROMIUM = findOnPath(["chromium", "chromium-browser"]);

// Why the browser tests cannot run here, or false when they can.
export function missing() {
  if (!fs.existsSync(PROGRAM)) return `no program at ${PROGRAM} (build it, or set QM_PROGRAM)`;
  if (!CHROMIUM) return "no chromium on PATH";
  if (!process.env.DISPLAY) return "no DISPLAY for the program's window (run under tests/support/with-servers)";
  return false;
}

// Why the tests that need the test sshd cannot run, or false when they can.
export function missingSsh() {
  return missing() || (SSH && SSH.user ? false : "QM_SSH_PORT unset: run under tests/support/with-servers as root");
}

async function answers() {
  try {
    const response = await fetch(BASE + "/", { redirect: "manual", signal: AbortSignal.timeout(2000) });
    await response.arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

// Starts the program with a profile folder of its own and waits until its
// server answers. Refuses to start when something else already holds the port.
// `env` changes the program's environment: a variable set to undefined is
// removed from it.
export async function startProgram({ env = {} } = {}) {
  if (await answers()) throw new Error("something already answers on 127.0.0.1:8765; stop it first");
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), "qm-browser-appdata-"));
  const programEnv = { ...process.env, APPDATA: appdata, ...env };
  for (const [name, value] of Object.entries(programEnv)) if (value === undefined) delete programEnv[name];
  const child = spawn(PROGRAM, [], {
    env: programEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  let exited = null;
  child.on("exit", (code, signal) => { exited = { code, signal }; });
  const deadline = Date.now() + 30000;
  while (!(await answers())) {
    if (exited) throw new Error(`the program ended before it served (${JSON.stringify(exited)}): ${output}`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`the program did not answer within 30 s: ${output}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return {
    appdata,
    output: () => output,
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        const done = new Promise((r) => child.once("exit", r));
        const late = setTimeout(() => child.kill("SIGKILL"), 3000);
        await done;
        clearTimeout(late);
      }
      fs.rmSync(appdata, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// A fresh browser context (its own cookies) with a page that records CSP
// violations and script errors, so a test can assert there were none.
export async function openPage(browser, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") page.problems.push(message.text());
  });
  page.on("pageerror", (error) => page.problems.push(String(error)));
  return { context, page };
}

// Fills the connect form (by default with the sudo-capable test account) and submits it.
export async function connect(page, { profileName = "", user = SSH.user, password = SSH.password } = {}) {
  await page.goto(BASE + "/");
  await page.fill("#host", SSH.host);
  await page.fill("#port", String(SSH.port));
  await page.fill("#username", user);
  await page.fill("#password", password);
  if (profileName) await page.fill("#profile_name", profileName);
  await Promise.all([page.waitForNavigation(), page.click("#connect-button")]);
  if (!/\/explorer\/$/.test(page.url())) {
    const error = await page.$("#error-text");
    throw new Error(`connecting as ${user} failed: ${error ? await error.textContent() : page.url()}`);
  }
}

// The setup most test files share, as before and after hooks of the file:
// the program, a browser and one page signed in, and, when `label` names
// one, a remote scratch folder that `prepare(scratch)` fills before the
// program starts. The returned object's members are set once the hook ran;
// with `skip` nothing is started.
export function signedInPage({ skip = false, label = "", prepare = null } = {}) {
  const s = { program: null, browser: null, page: null, scratch: null };
  before(async () => {
    if (skip) return;
    if (label) {
      s.scratch = remoteScratch(label);
      if (prepare) prepare(s.scratch);
    }
    s.program = await startProgram();
    s.browser = await launchBrowser();
    ({ page: s.page } = await openPage(s.browser));
    await connect(s.page);
  });
  after(async () => {
    if (s.browser) await s.browser.close();
    if (s.program) await s.program.stop();
    if (s.scratch) s.scratch.remove();
  });
  return s;
}

export function listingUrl(p) {
  return BASE + "/explorer/?path=" + encodeURIComponent(p);
}

// A scratch folder in the test account's home, owned by that account, so the
// listing, the editor and uploads work on it as the remote user does.
export function remoteScratch(label) {
  const entry = execFileSync("getent", ["passwd", SSH.user], { encoding: "utf8" }).trim().split(":");
  const [uid, gid, home] = [Number(entry[2]), Number(entry[3]), entry[5]];
  const dir = fs.mkdtempSync(path.join(home, `qm-${label}-`));
  fs.chownSync(dir, uid, gid);
  return {
    dir,
    uid,
    gid,
    write(name, data) {
      const file = path.join(dir, name);
      fs.writeFileSync(file, data);
      fs.chownSync(file, uid, gid);
      return file;
    },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}
