// Keeps the web view open in Debian's chromium for a while, as an operator leaves it on a screen:
// the packet stream of a channel shown, the trend of a tag drawn. For scripts/bench-web.
// Usage: node hold_page.mjs URL SECONDS CHANNEL. Prints the packet lines the page shows at the end.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import process from "node:process";

const [url, seconds, channel] = process.argv.slice(2);
const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath, headless: true, args });
const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
await page.goto(url);
await page.waitForSelector("#packet-channel option", { state: "attached" });
await page.selectOption("#packet-channel", channel);
await page.waitForTimeout(Number(seconds) * 1000);
const lines = await page.locator("#packets div").count();
console.log(`page open ${seconds} s: ${lines} packet lines shown`);
await browser.close();
