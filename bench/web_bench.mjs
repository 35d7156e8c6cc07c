// The web page's speed in Debian's headless Chromium (playwright-core, as
// the browser tests run it), against a web daemon serving a synthetic
// index with one folder of many items:
//
//   node web_bench.mjs URL SHARE FOLDER WORDS_FILE
//
// 1. The folder opened, then paged through (Next, twenty times): the
//    longest main-thread task (PerformanceObserver "longtask") and the
//    most DOM nodes at any time.
// 2. Search as you type: for each word of WORDS_FILE (one a line), typed
//    into the search box a key at a time, the time from the last keystroke
//    until its results are shown; p50 and p99.
// Prints "WEB_LONGEST_TASK_MS", "WEB_MOST_NODES", "WEB_SEARCH_P50_MS" and
// "WEB_SEARCH_P99_MS" lines for bench/web_bench.sh.
import {readFileSync} from "node:fs";
import {chromium} from "playwright-core";

const [url, share, folder, wordsFile] = process.argv.slice(2);
const words = readFileSync(wordsFile, "utf8").split("\n").filter(Boolean);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update",
         "--disable-sync"],
});
const page = await browser.newPage({viewport: {width: 1200, height: 900}});
page.setDefaultTimeout(20000);
await page.addInitScript(() => {
  window.longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      window.longest = Math.max(window.longest, entry.duration);
  }).observe({type: "longtask", buffered: true});
});

await page.goto(`${url}/#/share/${encodeURIComponent(share)}/${encodeURIComponent(folder)}`);
await page.locator("ul.list li").first().waitFor();
let nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
for (let i = 0; i < 20; i++) {
  const before = await page.locator(".pager span").first().innerText();
  await page.getByRole("button", {name: "Next"}).click();
  await page.waitForFunction((text) =>
      document.querySelector(".pager span").innerText !== text, before);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  nodes = Math.max(nodes,
      await page.evaluate(() => document.getElementsByTagName("*").length));
}
const longest = await page.evaluate(() => window.longest);

const times = [];
for (const word of words) {
  await page.fill("#search", "");
  await page.evaluate(() => { window.location.hash = "#/"; });
  await page.locator("h2").first().waitFor();
  for (const key of word) await page.keyboard.type(key, {delay: 30});
  const started = await page.evaluate(() => performance.now());
  await page.waitForFunction((wanted) =>
      document.querySelector("h2") &&
      document.querySelector("h2").innerText === "Search: " + wanted &&
      document.querySelector(".pager span"), word);
  times.push(await page.evaluate(() => performance.now()) - started);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.ceil(q * times.length) - 1)];
console.log(`WEB_LONGEST_TASK_MS ${longest.toFixed(1)}`);
console.log(`WEB_MOST_NODES ${nodes}`);
console.log(`WEB_SEARCH_P50_MS ${at(0.5).toFixed(1)}`);
console.log(`WEB_SEARCH_P99_MS ${at(0.99).toFixed(1)}`);
await browser.close();
