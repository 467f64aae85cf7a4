// The web view in a real browser: Debian's chromium driven by playwright-core against `run --http`
// and the simulator. Everything it needs comes from the environment the shell script sets:
// QV_URL, QV_TOKEN, QV_SIM_PID and QV_SIM_RESTART (the shell command that serves the units again,
// printing its pid), QV_SCREENSHOT. Exits non-zero with the reason on the first check that fails.
import { chromium } from "playwright-core";
import { execFileSync, execSync } from "node:child_process";
import process from "node:process";

// The waits below are bounds, not pauses: a sanitizer build on a machine running other suites at the
// same time is several times slower than a plain one, so each bound is given that much room.
const kSlack = 3;
// How soon a tag must show bad once its unit is gone: a few seconds (the line's loss is seen at once;
// room for a sanitizer build under load).
const kTurnsBadMs = 10000;

const url = process.env.QV_URL;
const screenshot = process.env.QV_SCREENSHOT;

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  fail("no chromium on PATH (scripts/deps installs it)");
}

// The browser's sandbox cannot start as root; users run it as themselves, with it.
const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
let exitCode = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1150 } });
  let reloads = 0;
  page.on("load", () => { reloads += 1; });
  await page.goto(url);
  const word3 = page.locator('#tags tr[data-tag="u1.word3"]');
  const quality = word3.locator("td.quality");
  const value = word3.locator("td.value");

  // The value and its quality, live.
  await word3.waitFor({ timeout: 15000 * kSlack });
  await page.waitForFunction(() => {
    const row = document.querySelector('#tags tr[data-tag="u1.word3"]');
    return row && row.dataset.quality === "good" && row.querySelector("td.value").textContent === "1003";
  }, null, { timeout: 20000 * kSlack }).catch(() => fail("u1.word3 never showed 1003 good"));
  console.log("u1.word3 = " + (await value.textContent()) + " " + (await quality.textContent()));

  // The overview: the channel's port and line, its units on line, the driver's 20 counters.
  const overview = () => page.evaluate(() => {
    const channel = document.querySelector('#channels tr[data-channel="sim"]');
    const unit = document.querySelector('#units tr[data-unit="sim/1"]');
    const absent = document.querySelector('#units tr[data-unit="sim/3"]');
    const counters = [...document.querySelectorAll("#statistics tbody tr")];
    return {
      port: channel?.cells[1].textContent, line: channel?.cells[2].textContent,
      unit: unit?.querySelector("td.state").textContent,
      absent: absent?.querySelector("td.state").textContent, reason: absent?.cells[3].textContent,
      counters: counters.filter((r) => r.cells[0].textContent && /^-?[0-9]+$/.test(r.cells[1].textContent)).length,
    };
  });
  // Unit 3 is configured but not served: off line, with the driver's reason.
  await page.waitForFunction(() => {
    const absent = document.querySelector('#units tr[data-unit="sim/3"]');
    return absent?.querySelector("td.state").textContent === "off line" && /^[0-9]+ [A-Z_]+$/.test(absent.cells[3].textContent);
  }, null, { timeout: 20000 * kSlack }).catch(() => fail("unit 3 is not shown off line with its reason"));
  const up = await overview();
  console.log("overview: " + JSON.stringify(up));
  if (up.port !== process.env.QV_PORT || up.line !== "up" || up.unit !== "on line" || up.counters !== 20) {
    fail("the overview shows " + JSON.stringify(up) + ", not " + process.env.QV_PORT + " up, unit 1 on line, 20 counters");
  }

  // A trend with points for the tag chosen (the first numeric one is chosen by itself).
  await word3.click();
  await page.waitForFunction(() => Number(document.getElementById("trend").dataset.points) >= 2, null,
    { timeout: 15000 * kSlack }).catch(() => fail("the trend of u1.word3 shows no points"));
  console.log("trend points: " + (await page.locator("#trend").getAttribute("data-points")));
  await page.waitForFunction(() => Number(document.getElementById("history").dataset.points) >= 2, null,
    { timeout: 15000 * kSlack }).catch(() => fail("the line's history shows no points"));

  // The packet stream shows the line's packets, decoded.
  await page.waitForFunction(() => document.querySelectorAll("#packets div").length > 0, null,
    { timeout: 15000 * kSlack }).catch(() => fail("no packets in the packet stream"));
  const packetText = await page.locator("#packets").textContent();
  if (!/unit 1/.test(packetText)) fail("the packet stream shows no packet of unit 1: " + packetText.slice(0, 200));
  // Paused, the stream stands still while the line goes on; resumed, it moves again.
  await page.click("#pause");
  const frozen = await page.locator("#packets").textContent();
  await page.waitForTimeout(2500);
  if ((await page.locator("#packets").textContent()) !== frozen) fail("the paused packet stream moved");
  await page.click("#pause");
  await page.waitForFunction((before) => document.getElementById("packets").textContent !== before, frozen,
    { timeout: 10000 * kSlack }).catch(() => fail("the packet stream did not move again once resumed"));

  // A write without the token is refused, with the token it is done.
  await page.selectOption("#write-tag", "u1.word3");
  await page.fill("#write-value", "777");
  await page.fill("#write-token", "not-the-token");
  await page.click("#write-button");
  await page.waitForFunction(() => /^refused/.test(document.getElementById("write-result").textContent), null,
    { timeout: 10000 * kSlack }).catch(() => fail("a write with a wrong token was not refused"));
  console.log("wrong token: " + (await page.locator("#write-result").textContent()));
  await page.fill("#write-token", "");
  await page.click("#write-button");
  await page.waitForFunction(() => /^refused/.test(document.getElementById("write-result").textContent) &&
    /token/.test(document.getElementById("write-result").textContent), null, { timeout: 10000 * kSlack })
    .catch(() => fail("a write without a token was not refused"));
  await page.fill("#write-value", "4321");
  await page.fill("#write-token", process.env.QV_TOKEN);
  await page.click("#write-button");
  await page.waitForFunction(() => document.getElementById("write-result").textContent === "u1.word3 = 4321 written",
    null, { timeout: 20000 * kSlack }).catch(async () =>
    fail("the write with the token did not complete: " + (await page.locator("#write-result").textContent())));
  await page.waitForFunction(() => {
    const row = document.querySelector('#tags tr[data-tag="u1.word3"]');
    return row && row.querySelector("td.value").textContent === "4321";
  }, null, { timeout: 20000 * kSlack }).catch(() => fail("u1.word3 never showed the value written"));
  console.log("written and read back: 4321");

  // A gateway without writes = yes: its page says it is read-only and has no write form; a write
  // sent anyway, with this token or any, is refused.
  const readonly = await browser.newPage();
  await readonly.goto(process.env.QV_READONLY_URL);
  await readonly.waitForFunction(() => document.getElementById("live").textContent === "live", null,
    { timeout: 15000 * kSlack }).catch(() => fail("the read-only page never went live"));
  const off = await readonly.locator("#write-off");
  if (!(await off.isVisible()) || !/read-only/.test(await off.textContent())) fail("the page does not say read-only");
  if (await readonly.locator("#write-form").isVisible()) fail("the read-only page shows a write form");
  const refused = await readonly.evaluate(async (token) => {
    const answer = await fetch("/api/write", { method: "POST", headers: { "X-Quorvane-Token": token },
      body: new URLSearchParams({ tag: "ro.word3", value: "5" }) });
    return answer.status + " " + (await answer.json()).message;
  }, process.env.QV_TOKEN);
  if (!/^403 writes from the page are off/.test(refused)) fail("a write to the read-only gateway: " + refused);
  console.log("read-only: " + (await off.textContent()) + "; a write: " + refused);
  await readonly.close();

  // The simulator killed: the tag turns bad on the page without a reload, and good once it is back.
  const loadsBefore = reloads;
  process.kill(Number(process.env.QV_SIM_PID), "SIGKILL");
  const killedAt = Date.now();
  await page.waitForFunction(() => {
    const row = document.querySelector('#tags tr[data-tag="u1.word3"]');
    return row && row.dataset.quality !== "good";
  }, null, { timeout: kTurnsBadMs }).catch(() =>
    fail("u1.word3 was still good " + kTurnsBadMs + " ms after the simulator was killed"));
  console.log("turned " + (await quality.textContent()) + " " + (Date.now() - killedAt) + " ms after the kill");
  // The line reconnecting, on the page as it comes.
  await page.waitForFunction(() => document.querySelector('#channels tr[data-channel="sim"]')?.cells[2].textContent ===
    "reconnecting", null, { timeout: kTurnsBadMs }).catch(async () =>
    fail("the overview does not show the line gone: " + JSON.stringify(await overview())));
  console.log("overview: " + JSON.stringify(await overview()));
  // The filter shows the bad tag and hides the good ones.
  await page.check("#only-bad");
  const shown = await page.locator("#tags tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.quality));
  if (!shown.length || shown.includes("good")) fail("'only bad tags' shows " + JSON.stringify(shown));
  await page.uncheck("#only-bad");
  execSync(process.env.QV_SIM_RESTART, { stdio: "inherit", shell: "/bin/bash" });
  const restartedAt = Date.now();
  await page.waitForFunction(() => {
    const row = document.querySelector('#tags tr[data-tag="u1.word3"]');
    return row && row.dataset.quality === "good";
  }, null, { timeout: 30000 * kSlack }).catch(() => fail("u1.word3 did not turn good again with the simulator back"));
  console.log("good again " + (Date.now() - restartedAt) + " ms after the simulator was back");
  const back = await overview();
  if (back.line !== "up") fail("the overview does not show the line back: " + JSON.stringify(back));
  await page.screenshot({ path: screenshot, fullPage: true });
  if (reloads !== loadsBefore) fail("the page was reloaded");
} catch (error) {
  console.error(error);
  exitCode = 1;
} finally {
  await browser.close();
}
process.exit(exitCode);
