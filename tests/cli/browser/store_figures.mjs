// The gateway's store as the web view's page shows it, in Debian's chromium driven by playwright-core:
// waits until every figure named on the command line meets its bound in the page's Gateway table,
// then prints the store's figures as the page shows them. Usage:
//   QV_URL=http://127.0.0.1:P/ node store_figures.mjs quorvane_mqtt_store_queued'>='3 ...
// (NAME>=N, NAME<=N or NAME=N). Exits non-zero with the figures seen when they do not in time.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import process from "node:process";

const kWaitMs = 20000 * 3; // room for a sanitizer build on a busy machine

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

const bounds = process.argv.slice(2).map((text) => {
  const match = /^([a-z_]+)(>=|<=|=)([0-9]+)$/.exec(text);
  if (!match) fail("not a bound: " + text);
  return { name: match[1], op: match[2], value: Number(match[3]) };
});

let executablePath = "";
for (const name of ["chromium", "chromium-browser"]) {
  try {
    executablePath = execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    break;
  } catch {
    // not this one
  }
}
if (!executablePath) fail("no chromium on PATH (scripts/deps installs it)");
const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"];
if (process.getuid?.() === 0) args.push("--no-sandbox"); // the sandbox cannot start as root
const browser = await chromium.launch({ executablePath, headless: true, args });
let exitCode = 0;
try {
  const page = await browser.newPage();
  await page.goto(process.env.QV_URL);
  // The figures as the page's table shows them: name in the first cell, value in the third.
  const shown = () => page.evaluate(() => {
    const figures = {};
    for (const row of document.querySelectorAll("#figures tbody tr")) {
      if (row.closest("section").style.display === "none") continue;
      figures[row.cells[0].textContent] = Number(row.cells[2].textContent);
    }
    return figures;
  });
  const met = (figures) => bounds.every(({ name, op, value }) => {
    if (!(name in figures)) return false;
    return op === ">=" ? figures[name] >= value : op === "<=" ? figures[name] <= value : figures[name] === value;
  });
  const end = Date.now() + kWaitMs;
  let figures = await shown();
  while (!met(figures) && Date.now() < end) {
    await page.waitForTimeout(200);
    figures = await shown();
  }
  const store = Object.entries(figures).filter(([name]) => name.startsWith("quorvane_mqtt_store_"));
  if (!met(figures)) {
    throw new Error("the page shows " + JSON.stringify(Object.fromEntries(store)) + ", not " +
      process.argv.slice(2).join(" "));
  }
  console.log(store.map(([name, value]) => name + " " + value).join(" "));
} catch (error) {
  console.error(error);
  exitCode = 1;
} finally {
  await browser.close();
}
process.exit(exitCode);
