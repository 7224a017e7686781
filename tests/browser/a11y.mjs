// What the accessibility tests measure in a page: axe-core's findings, and
// how far the pixels around an element change when it takes the focus (read
// from Chromium's screenshots, so the measure is what a user sees, whatever
// CSS drew it).

import fs from "node:fs";
import zlib from "node:zlib";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// axe-core's violations in the page as it is now, as "impact rule: targets"
// lines. The script goes in through the debugging protocol, which the
// pages' policy does not govern.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.map((v) => ({
    impact: v.impact,
    id: v.id,
    text: `${v.impact} ${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(" ") + " (" + (n.failureSummary || "").split("\n").slice(1).join(" ").trim() + ")").join("; ")}`,
  }));
}

// An 8-bit RGB or RGBA PNG, as Chromium writes its screenshots.
export function decodePng(buffer) {
  let at = 8, width = 0, height = 0, type = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const kind = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (kind === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      type = body[9];
      if (body[8] !== 8 || (type !== 2 && type !== 6) || body[12] !== 0) throw new Error("unexpected PNG format");
    } else if (kind === "IDAT") data.push(body);
    at += 12 + length;
  }
  const channels = type === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? line[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[x] = (line[x] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) line.copy(out, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, pixels: out };
}

function luminance(pixels, i) {
  const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * channel(pixels[i]) + 0.7152 * channel(pixels[i + 1]) + 0.0722 * channel(pixels[i + 2]);
}

// The number of pixels that differ by `ratio` or more (WCAG's contrast
// ratio) between two shots of the same area.
export function pixelsChangedBy(before, after, ratio) {
  let n = 0;
  for (let i = 0; i < before.pixels.length; i += 3) {
    const x = luminance(before.pixels, i), y = luminance(after.pixels, i);
    if ((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05) >= ratio) n++;
  }
  return n;
}

// Shoots the area of `box` and a margin around it, once as it is and once
// after `focus()` ran; `blur()` puts the first state back first. Gives the
// pixels changed by 3:1 or more and the box's perimeter, in CSS pixels (the
// pages are shot at a device scale of 1).
export async function focusChange(page, box, { focus, blur }) {
  const margin = 6;
  const size = page.viewportSize();
  const clip = {
    x: Math.max(0, box.x - margin),
    y: Math.max(0, box.y - margin),
  };
  clip.width = Math.min(size.width, box.x + box.width + margin) - clip.x;
  clip.height = Math.min(size.height, box.y + box.height + margin) - clip.y;
  const settle = () => page.waitForTimeout(300);
  await blur();
  await settle();
  const before = decodePng(await page.screenshot({ clip, animations: "disabled" }));
  await focus();
  await settle();
  const after = decodePng(await page.screenshot({ clip, animations: "disabled" }));
  return { changed: pixelsChangedBy(before, after, 3), perimeter: Math.round(2 * (box.width + box.height)) };
}
