// Renders the site's raster images from the SVG mark and poster with Debian's
// Chromium (through the playwright-core pinned in tests/js), so no image tool
// is needed. The outputs are committed; run this again after changing the
// mark or the poster:
//   npm ci --prefix tests/js && node scripts/make-images.mjs [/usr/bin/chromium]
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "../tests/js/browser.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "static");
const mark = readFileSync(join(root, "mark.svg"), "utf8");
const poster = readFileSync(join(root, "hero", "poster.svg"), "utf8");
const ink = "#1d2330";
const accent = "#2f5bd3";

// The mark without its rounded corners, for icons the platform rounds itself.
const squareMark = mark.replace(' rx="7"', "");

function page(width, height, body, background = "transparent") {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; width: ${width}px; height: ${height}px; background: ${background}; overflow: hidden; }
body { font-family: "DejaVu Sans", system-ui, sans-serif; }
svg { display: block; }
</style></head><body>${body}</body></html>`;
}

const sized = (svg, w, h) => svg.replace("<svg ", `<svg width="${w}" height="${h}" `);

const socialCard = page(1200, 630, `
<div style="display:flex; height:630px; box-sizing:border-box; padding:80px 90px; flex-direction:column; justify-content:space-between; color:${ink}">
  <div style="display:flex; align-items:center; gap:28px; font-size:64px; font-weight:700">${sized(mark, 96, 96)}Vaskel</div>
  <div style="font-size:54px; font-weight:700; line-height:1.2; max-width:1000px">Let your coding agent pass notes to your colleague's</div>
  <div style="display:flex; justify-content:space-between; align-items:flex-end; font-size:30px; color:#5b6475">
    <span style="white-space:nowrap">Claude Code · Codex · Cursor · Gemini CLI</span>
    ${sized(poster, 320, 180)}
  </div>
</div>`, "#fbfcfe");

// [file, width, height, html, type]
const shots = [
  ["favicon-16.png", 16, 16, page(16, 16, sized(mark, 16, 16)), "png"],
  ["favicon-32.png", 32, 32, page(32, 32, sized(mark, 32, 32)), "png"],
  ["favicon.png", 48, 48, page(48, 48, sized(mark, 48, 48)), "png"],
  ["apple-touch-icon.png", 180, 180, page(180, 180, sized(squareMark, 180, 180), accent), "png"],
  ["social-card.png", 1200, 630, socialCard, "png"],
  ["hero/poster.jpg", 1280, 720, page(1280, 720, sized(poster, 1280, 720)), "jpeg"],
];

// An ICO file may hold PNG images whole: a six-byte header, a sixteen-byte
// entry per image, then the images.
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4); // colour planes
    header.writeUInt16LE(32, at + 6); // bits per pixel
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.png)]);
}

const browser = await launch(process.argv[2] || "/usr/bin/chromium");
try {
  const made = {};
  for (const [file, width, height, html, type] of shots) {
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
    const tab = await context.newPage();
    await tab.setContent(html);
    const bytes = await tab.screenshot(type === "jpeg" ? { type, quality: 82 } : { type, omitBackground: true });
    await context.close();
    writeFileSync(join(root, file), bytes);
    made[file] = bytes;
    console.log(`${file} ${width}x${height} ${bytes.length} bytes`);
  }
  const favicon = ico([
    { size: 16, png: made["favicon-16.png"] },
    { size: 32, png: made["favicon-32.png"] },
  ]);
  writeFileSync(join(root, "favicon.ico"), favicon);
  console.log(`favicon.ico ${favicon.length} bytes`);
} finally {
  await browser.close();
}
