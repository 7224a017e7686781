// One small driver interface over the two engines the listing is tested in:
// Chromium through playwright-core and the program's own engine (WebKitGTK's
// MiniBrowser) through WebKitWebDriver, spoken to as W3C WebDriver over HTTP.
// Each driver owns its browser (and for WebKit the driver process) and stops
// it by pid in close().

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { launchBrowser, openPage, CHROMIUM } from "./harness.mjs";

export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const WEBDRIVER = "/usr/bin/WebKitWebDriver";

// Why an engine cannot run here, or false.
export function engineMissing(name) {
  if (name === "chromium") return CHROMIUM ? false : "no chromium on PATH";
  if (!fs.existsSync(WEBDRIVER)) return "no WebKitWebDriver (Debian's webkit2gtk-driver)";
  if (!fs.existsSync(MINIBROWSER)) return `no MiniBrowser at ${MINIBROWSER}`;
  return false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` (run in the page) until it gives a true value; script errors
// while a page is being replaced count as "not yet".
async function waitIn(driver, fn, arg, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await driver.evaluate(fn, arg);
      if (last) return last;
    } catch {
      // the page is changing
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what || fn.toString()} (last: ${JSON.stringify(last)})`);
}

async function navigating(driver, action) {
  await driver.evaluate(() => { window.__qmStale = true; });
  await action();
  await waitIn(driver, () => !window.__qmStale && document.readyState === "complete", undefined, "the next page");
}

class ChromiumDriver {
  static async open(viewport) {
    const d = new ChromiumDriver();
    d.browser = await launchBrowser();
    ({ context: d.context, page: d.page } = await openPage(d.browser, viewport));
    d.name = "chromium";
    return d;
  }
  problems() { return this.page.problems; }
  goto(url) { return this.page.goto(url); }
  evaluate(fn, arg) { return this.page.evaluate(fn, arg); }
  click(selector) { return this.page.click(selector); }
  fill(selector, text) { return this.page.fill(selector, text); }
  // `key` in WebDriver's terms is not needed here: Playwright names.
  press(selector, key) { return this.page.press(selector, key); }
  keyboard(key) { return this.page.keyboard.press(key); }
  waitFor(fn, arg, what) { return waitIn(this, fn, arg, what); }
  navigating(action) { return navigating(this, action); }
  async close() { await this.browser.close(); }
}

const KEYS = { Enter: "\uE007", Escape: "\uE00C", ArrowDown: "\uE015", ArrowUp: "\uE013", End: "\uE010", Home: "\uE011", Tab: "\uE004" };

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

class WebKitDriver {
  static async open(viewport) {
    const d = new WebKitDriver();
    d.name = "webkit";
    d.port = await freePort();
    d.errors = [];
    d.child = spawn(WEBDRIVER, [`--port=${d.port}`, "--host=127.0.0.1"], { stdio: ["ignore", "ignore", "pipe"] });
    d.child.stderr.on("data", () => {});
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        await d.http("GET", "/status");
        break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer: ${error.message}`);
        await sleep(100);
      }
    }
    const session = await d.http("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: "MiniBrowser",
          "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
        },
      },
    });
    d.session = `/session/${session.sessionId}`;
    await d.http("POST", d.session + "/window/rect", { width: viewport.width, height: viewport.height });
    return d;
  }
  async http(method, path, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(120000),
    });
    const data = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(data.value)}`);
    return data.value;
  }
  // Script errors are gathered by a handler the page's own listeners cannot
  // see; WebDriver has no console channel.
  problems() { return this.errors; }
  async goto(url) {
    await this.http("POST", this.session + "/url", { url });
    await this.collectErrors();
  }
  async collectErrors() {
    try {
      const found = await this.evaluate(() => {
        const seen = window.__qmErrors || [];
        if (!window.__qmErrors) {
          window.__qmErrors = seen;
          window.addEventListener("error", (e) => seen.push(String(e.message)));
        }
        return seen.splice(0);
      });
      this.errors.push(...found);
    } catch {
      // no page yet
    }
  }
  evaluate(fn, arg) {
    return this.http("POST", this.session + "/execute/sync", {
      script: `return (${fn.toString()}).apply(null, arguments);`,
      args: arg === undefined ? [] : [arg],
    });
  }
  async element(selector) {
    const found = await this.http("POST", this.session + "/element", { using: "css selector", value: selector });
    return Object.values(found)[0];
  }
  async click(selector) {
    const id = await this.element(selector);
    await this.http("POST", `${this.session}/element/${id}/click`, {});
  }
  // Empties the field from the page rather than with WebDriver's clear,
  // which takes the focus away (and so closes an inline editor), then types.
  async fill(selector, text) {
    const id = await this.element(selector);
    await this.evaluate((s) => { document.querySelector(s).value = ""; }, selector);
    await this.http("POST", `${this.session}/element/${id}/value`, { text });
  }
  async press(selector, key) {
    const id = await this.element(selector);
    await this.http("POST", `${this.session}/element/${id}/value`, { text: KEYS[key] || key });
  }
  async keyboard(key) {
    const value = KEYS[key] || key;
    await this.http("POST", this.session + "/actions", {
      actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value }, { type: "keyUp", value }] }],
    });
  }
  waitFor(fn, arg, what) { return waitIn(this, fn, arg, what); }
  navigating(action) { return navigating(this, action); }
  async close() {
    try {
      if (this.session) await this.http("DELETE", this.session);
    } finally {
      this.child.kill("SIGTERM");
    }
  }
}

export async function openDriver(name, viewport = { width: 1280, height: 800 }) {
  return name === "chromium" ? ChromiumDriver.open(viewport) : WebKitDriver.open(viewport);
}

// Connects through the connect form with the given account.
export async function connectWith(driver, base, ssh) {
  await driver.goto(base + "/");
  await driver.fill("#host", ssh.host);
  await driver.fill("#port", String(ssh.port));
  await driver.fill("#username", ssh.user);
  await driver.fill("#password", ssh.password);
  await driver.navigating(() => driver.click("#connect-button"));
  const url = await driver.evaluate(() => location.pathname);
  if (url !== "/explorer/") throw new Error(`connecting failed: landed on ${url}`);
}
