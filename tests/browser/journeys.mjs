// The web page's journeys in Debian's headless Chromium, driven by
// playwright-core (which never downloads a browser of its own):
//
//   node journeys.mjs URL SCREENSHOT_DIR
//
// URL serves the sample share of scripts/demo_index.sh. Each journey is
// checked as a person would see it; the main views are saved as PNG in
// SCREENSHOT_DIR. Exits 0 when every journey passed, 1 otherwise, with one
// line per journey.
import {chromium} from "playwright-core";

const [url, shots] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
});
const page = await browser.newPage({viewport: {width: 1200, height: 900}});
const problems = [];
page.on("dialog", (dialog) => {
  problems.push("a dialog opened: " + dialog.message());
  dialog.dismiss();
});
page.on("pageerror", (error) => problems.push("page error: " + error.message));
page.on("request", (request) => {
  if (!request.url().startsWith(url)) problems.push("asked " + request.url());
});
page.setDefaultTimeout(10000);

let failed = 0;
async function journey(name, steps) {
  try {
    await steps();
    console.log("ok      " + name);
  } catch (error) {
    failed++;
    console.log("FAILED  " + name + ": " + error.message.split("\n")[0]);
    await page.screenshot({path: `${shots}/failed-${failed}.png`}).catch(() => {});
  }
}
function check(condition, what) {
  if (!condition) throw new Error(what);
}
async function searchFor(words) {
  await page.fill("#search", "");
  await page.type("#search", words);
  await page.waitForURL(/#\/search\//);
  await page.locator("ul.list li a, .grid a").first().waitFor();
}

await journey("open a folder and a photo, seen loaded", async () => {
  await page.goto(url);
  await page.getByRole("link", {name: "Multimedia"}).click();
  await page.getByRole("link", {name: "Photos/"}).click();
  await page.getByRole("link", {name: "2023/"}).click();
  await page.screenshot({path: `${shots}/folder.png`});
  await page.locator(".grid a").first().click();
  const large = page.locator("img.large");
  await large.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector("img.large");
    return img && img.complete && img.naturalWidth > 0;
  });
  check(await page.getByText("EOS 5D").count() === 1, "its camera shown");
  await page.screenshot({path: `${shots}/photo.png`});
});

await journey("search an accented word and open the result", async () => {
  await searchFor("cafe");
  await page.screenshot({path: `${shots}/search.png`});
  await page.getByRole("link", {name: "Café au lait"}).click();
  check(await page.locator("h1").innerText() === "Café au lait", "its title");
});

await journey("search a Cyrillic word stored in windows-1251", async () => {
  await searchFor("щедрик");
  await page.getByRole("link", {name: "Щедрик"}).click();
  check(await page.locator("h1").innerText() === "Щедрик", "its title");
  await page.screenshot({path: `${shots}/item.png`});
});

await journey("play a song and see its time advance", async () => {
  await searchFor("opus tone");
  await page.locator("ul.list li a").first().click();
  const audio = page.locator("audio");
  await audio.waitFor();
  await audio.evaluate((element) => element.play());
  await page.waitForFunction(() => document.querySelector("audio").currentTime > 0.2);
});

await journey("a video no browser plays as it is plays its web copy", async () => {
  await searchFor("camcorder");
  await page.locator("ul.list li a, .grid a").first().click();
  const video = page.locator("video");
  await video.waitFor();
  await video.evaluate((element) => { element.muted = true; element.play(); });
  await page.waitForFunction(() => document.querySelector("video").currentTime > 0.2);
  const source = await video.evaluate((element) => element.currentSrc);
  check(/\/web\/\d+$/.test(source), "it plays " + source);
  check(await video.evaluate((element) => element.videoWidth) === 320, "its picture");
  check(!(await page.locator("p.note").isVisible()), "it says no copy is made");
  await page.screenshot({path: `${shots}/video.png`});
});

await journey("a folder of 1,000 photos shows its thumbnails", async () => {
  const started = Date.now();
  await page.goto(url + "/#/share/Multimedia/Photos/Many");
  await page.locator(".grid img").first().waitFor();
  await page.waitForFunction(() => {
    const images = [...document.querySelectorAll(".grid img")];
    const seen = images.filter((img) => img.getBoundingClientRect().top < innerHeight);
    return seen.length > 0 && seen.every((img) => img.complete && img.naturalWidth > 0);
  });
  console.log(`        first screen of thumbnails in ${Date.now() - started} ms`);
  const pager = await page.locator(".pager span").first().innerText();
  check(pager.endsWith("of 1000"), "the pager says " + pager);
  const nodes = await page.evaluate(() => document.getElementsByTagName("*").length);
  check(nodes < 5000, nodes + " DOM nodes");
  await page.screenshot({path: `${shots}/grid.png`});
});

await journey("a hostile title shows as text", async () => {
  await searchFor("onerror");
  const title = "<img src=x onerror=alert(1)>";
  await page.getByText(title).first().waitFor();
  check(await page.locator('img[src="x"]').count() === 0, "an image was made");
});

if (problems.length) {
  failed++;
  console.log("FAILED  the page stayed quiet: " + problems.join("; "));
}
await browser.close();
process.exit(failed ? 1 : 0);
