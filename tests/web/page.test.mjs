// The page end to end: Debian's Chromium, driven by Playwright, against the real calvadi program
// and the default corpus. Every test watches every request the page makes and fails on any that
// would leave this computer, on any Content-Security-Policy violation and on any script error.
// Screenshots for a person to look at are written to CALVADI_WEB_ARTIFACTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage as openBrowserPage, screenshot, search } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const BASEMAP = path.join(SOURCE_DIR, "tests/fixtures/tiles/firenze_v3_vector.pmtiles");

let browser;
let calvadi;

before(async () => {
    if (!existsSync(path.join(SOURCE_DIR, "web/vendor/maplibre-gl-csp.js"))) {
        throw new Error("web/vendor is missing the map library: run scripts/setup.sh");
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    // No street map in the fresh data folder and the default basemap pointed away: the map falls
    // back to country outlines (the default basemap has its own test, basemap.test.mjs).
    calvadi = await startCalvadi({
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS,
        CALVADI_DEFAULT_BASEMAP: path.join(tmpdir(), "calvadi-no-default-basemap.pmtiles"),
    });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await calvadi?.stop();
});

const openPage = (...args) => openBrowserPage(browser, ...args);

function kilometres(label) {
    const match = /([\d.]+) km/.exec(label);
    assert.ok(match, `no distance in "${label}"`);
    return Number(match[1]);
}

test("the page is served under a policy that allows nothing but this server", async () => {
    const { page, response, check } = await openPage(calvadi);
    const policy = response.headers()["content-security-policy"] ?? "";
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /connect-src 'self'/);
    assert.doesNotMatch(policy, /https?:|\*/);
    await page.locator(".status.ok").waitFor();
    assert.match(await page.locator("#status-text").textContent(), /Ready: [\d,]+ emergency records/);
    await check();
});

test("stroke near Duluth, MN lists hospitals nearest first, with distances and map markers", async () => {
    for (const [name, viewport] of [["desktop-1100", DESKTOP], ["phone-360", PHONE]]) {
        const { page, check } = await openPage(calvadi, viewport);
        await page.locator("#map[data-basemap='outlines']").waitFor();
        await search(page, { need: "stroke", place: "Duluth, MN", kind: "hospital" });

        const cards = page.locator("#places .card");
        const count = await cards.count();
        assert.ok(count >= 3, `only ${count} hospital cards`);
        const kinds = await cards.locator(".card-kind").allTextContents();
        assert.ok(kinds.every((kind) => kind.startsWith("Hospital")), kinds.join(" | "));
        const labels = await cards.locator(".card-distance").allTextContents();
        assert.equal(labels.length, count, "every hospital card shows its distance");
        const distances = labels.map(kilometres);
        assert.deepEqual([...distances].sort((a, b) => a - b), distances, `not nearest first: ${labels}`);
        for (const label of labels) {
            assert.match(label, /^(\d+\.\d km|up to \d+\.\d km approximate position)$/);
        }
        assert.ok(distances[0] < 30, `nearest hospital ${distances[0]} km from Duluth`);
        assert.ok(await cards.first().locator("a[href^='tel:']").count() === 1, "a phone link");

        // One marker per card, drawn as estimated exactly where the card says so.
        const markers = page.locator(".maplibregl-marker.marker:not(.marker-origin)");
        assert.equal(await markers.count(), count);
        for (let number = 1; number <= count; number++) {
            const approximate = await page.locator(`.card[data-number="${number}"] .approximate`).count();
            const marker = page.locator(`.marker[aria-label^="${number}: "]`);
            assert.equal(await marker.getAttribute("class").then((c) => c.includes("marker-estimated")),
                approximate === 1, `marker ${number}`);
        }
        assert.equal(await page.locator(".marker-origin").count(), 1, "the typed place on the map");

        // Markers and cards lead to each other, from the keyboard too.
        await page.locator('.marker[aria-label^="2: "]').focus();
        await page.keyboard.press("Enter");
        assert.equal(await page.locator('.card[data-number="2"]').evaluate((card) =>
            card === document.activeElement), true, "the marker's card takes the focus");
        await page.locator('.card[data-number="3"]').getByRole("button", { name: "Show on map" }).click();
        assert.equal(await page.locator('.marker[aria-label^="3: "]').evaluate((marker) =>
            marker === document.activeElement), true, "the card's marker takes the focus");
        assert.match(await page.locator("#map-attribution").textContent(), /Natural Earth/);

        await page.waitForTimeout(500); // let the map finish drawing for the screenshot
        await screenshot(page, `stroke-duluth-${name}`);
        await check();
    }
});

test("first aid: passages with the disclaimer, and a guide opened at its section", async () => {
    const { page, check } = await openPage(calvadi, PHONE);
    await search(page, { need: "how to stop bleeding" });
    const passages = page.locator("#guidance .card-guidance");
    assert.ok(await passages.count() >= 1, "no first-aid passages");
    assert.match(await page.locator("#guidance .disclaimer").textContent(), /not a diagnosis/);
    assert.match(await passages.first().textContent(), /bleed/i);
    await screenshot(page, "bleeding-phone-360");

    const open = passages.first().getByRole("button", { name: "Read the steps" });
    await open.click();
    const reader = page.locator("#reader");
    await reader.waitFor({ state: "visible" });
    const source = await page.locator("#reader-frame").getAttribute("src");
    const { pathname, searchParams, hash } = new URL(source, calvadi.url);
    assert.match(pathname, /^\/emergency\/doc\/.+\.html$/);
    assert.equal(searchParams.get("t"), calvadi.token);
    assert.ok(hash.length > 1, "the link names a section");
    const guide = page.frameLocator("#reader-frame");
    const section = guide.locator(`[id="${decodeURIComponent(hash.slice(1))}"]`);
    await section.waitFor();
    await page.waitForFunction(() => {
        const frame = document.getElementById("reader-frame").contentWindow;
        const heading = frame.document.querySelector(":target");
        return heading !== null && Math.abs(heading.getBoundingClientRect().top) < 4;
    });
    await page.screenshot({ path: path.join(ARTIFACTS, "bleeding-guide-phone-360.png") });

    await page.keyboard.press("Escape");
    await reader.waitFor({ state: "hidden" });
    assert.equal(await open.evaluate((button) => button === document.activeElement), true,
        "focus returns to the passage");
    await check();
});

test("a question the first-aid library does not cover is refused in words, not answered", async () => {
    const { page, check } = await openPage(calvadi);
    await search(page, { need: "how to file taxes" });
    const refusal = page.locator("#guidance .refusal");
    await refusal.waitFor();
    assert.match(await refusal.textContent(),
        /no guidance that closely matches 'how to file taxes'.*call 911 \/ 112/s);
    assert.equal(await page.locator("#guidance .card-guidance").count(), 0);
    assert.match(await page.locator("#guidance .disclaimer").textContent(), /not a diagnosis/);
    await check();
});

test("an emergency typed in lay words shows the urgent banner with the numbers and the guide", async () => {
    const cases = [
        { need: "i dont want to live anymore, i want to kill myself", numbers: ["tel:911", "tel:112", "tel:988", "sms:741741"],
          guide: /mental-health-crisis\.html/, name: "suicide" },
        { need: "my dads face is drooping and he cant lift his arm", numbers: ["tel:911", "tel:112"],
          guide: /stroke\.html/, name: "stroke" },
    ];
    for (const viewport of [PHONE, DESKTOP]) {
        for (const c of cases) {
            const { page, check } = await openPage(calvadi, viewport);
            await search(page, { need: c.need });
            const banner = page.getByRole("alert").filter({ has: page.locator("#urgent-title") });
            await banner.waitFor();
            const links = await banner.locator("a[href^='tel:'], a[href^='sms:']").evaluateAll((all) => all.map((a) => a.href));
            for (const number of c.numbers) assert.ok(links.includes(number), `${c.name}: ${number} in ${links}`);
            // The banner comes before the passages, and the first passage is from the urgent guide.
            const [bannerTop, firstTop] = await Promise.all([banner.boundingBox(),
                page.locator("#guidance .card-guidance").first().boundingBox()]);
            assert.ok(bannerTop.y < firstTop.y, "the banner leads");
            await screenshot(page, `urgent-${c.name}-${viewport.width}`);

            for (const opener of [banner.getByRole("button", { name: /Open the guide/ }),
                page.locator("#guidance .card-guidance").first().getByRole("button", { name: "Read the steps" })]) {
                await opener.click();
                await page.locator("#reader").waitFor({ state: "visible" });
                assert.match(await page.locator("#reader-frame").getAttribute("src"), c.guide, c.name);
                await page.keyboard.press("Escape");
                await page.locator("#reader").waitFor({ state: "hidden" });
            }
            await check();
            await page.context().close();
        }
    }
});

test("a whole sentence is read for its kind and place: a vet in Austin", async () => {
    const { page, check } = await openPage(calvadi);
    await search(page, { need: "emergency vet for my dog in Austin" });
    const understood = await page.locator(".note-extracted").textContent();
    assert.match(understood, /Veterinary clinic near “Austin”/);
    const cards = page.locator("#places .card");
    if (await cards.count() === 0) {
        assert.match(await page.locator("#places .empty").textContent(),
            /No veterinary clinics in the offline directory/);
    } else {
        const kinds = await cards.locator(".card-kind").allTextContents();
        assert.ok(kinds.every((kind) => kind.startsWith("Veterinary clinic")), kinds.join(" | "));
    }
    await screenshot(page, "vet-austin-desktop-1100");
    await check();
});

test("a place that cannot be placed is flagged above the results", async () => {
    const { page, check } = await openPage(calvadi);
    await search(page, { need: "hospital", place: "Qxzvbl Nowhere", kind: "hospital" });
    const warning = page.locator("#search-notes .location-warning");
    assert.equal(await warning.getAttribute("role"), "alert");
    assert.match(await warning.textContent(), /Could not determine where 'Qxzvbl Nowhere' is/);
    assert.ok(await page.locator("#places .card").count() >= 1, "unfiltered results still shown");
    await check();
});

test("the emergency screen opens over the page and closing it returns there", async () => {
    const { page, check } = await openPage(calvadi, PHONE);
    await search(page, { need: "stroke", place: "Duluth, MN", kind: "hospital" });
    await page.locator("#places .card").nth(2).scrollIntoViewIfNeeded();
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 0);

    const button = page.getByRole("button", { name: "Emergency", exact: true });
    await button.click();
    const screen = page.getByRole("dialog", { name: "Emergency" });
    await screen.waitFor();
    assert.deepEqual(await screen.boundingBox(), { x: 0, y: 0, ...PHONE }, "full screen");
    const links = await screen.locator("a[href^='tel:']").evaluateAll((all) => all.map((a) => a.href));
    assert.deepEqual(links.slice(0, 2), ["tel:911", "tel:112"], "the call line comes first");
    // The same urgent guides the engine answers emergencies with, CPR first.
    const guides = await (await fetch(`${calvadi.url}/emergency/guides`,
        { headers: { "X-Calvadi-Token": calvadi.token } })).json();
    await screen.locator(".urgent-guides button").first().waitFor();
    assert.equal(await screen.locator(".urgent-guides button").count(), guides.guides.length);
    assert.equal(await screen.locator(".urgent-guides button").first().textContent(), "Not breathing / CPR");
    const hospitals = screen.locator("#emergency-hospitals .card-hospital");
    await hospitals.first().waitFor();
    assert.equal(await hospitals.count(), 3);
    assert.equal(await screen.locator("#emergency-place").inputValue(), "Duluth, MN");
    assert.ok(await hospitals.first().locator(".card-distance").count() === 1);
    await page.screenshot({ path: path.join(ARTIFACTS, "emergency-phone-360.png"), fullPage: false });

    // An urgent guide opens over the screen; closing it leaves the screen open.
    await screen.getByRole("button", { name: "Severe bleeding" }).click();
    await page.locator("#reader").waitFor({ state: "visible" });
    assert.match(await page.locator("#reader-frame").getAttribute("src"), /^\/emergency\/doc\/.+bleeding/);
    await page.getByRole("button", { name: "Close guide" }).click();
    await page.locator("#reader").waitFor({ state: "hidden" });
    assert.equal(await screen.isVisible(), true);

    await screen.getByRole("button", { name: "Close", exact: true }).click();
    await screen.waitFor({ state: "hidden" });
    assert.equal(await button.evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
    assert.ok(await page.locator("#places .card").count() >= 3, "the results are still there");

    // From the keyboard: the emergency button comes right before the search, with a visible
    // focus ring.
    await page.setViewportSize(DESKTOP);
    await page.getByLabel("What do you need?").focus();
    await page.keyboard.press("Shift+Tab");
    assert.equal(await button.evaluate((node) => node === document.activeElement), true);
    assert.equal(await button.evaluate((node) => getComputedStyle(node).outlineStyle), "solid");
    await page.keyboard.press("Enter");
    await screen.waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, "emergency-desktop-1100.png") });
    await page.keyboard.press("Escape");
    await screen.waitFor({ state: "hidden" });
    await check();
});

test("a page holding a wrong token shows what went wrong instead of a blank page", async () => {
    // The page as the engine serves it, with another token in its script (and that script's
    // digest in the policy, so that the policy stays in force).
    const routeIndex = async (route) => {
        const response = await route.fetch();
        const wrong = "window.__CALVADI_TOKEN__=\"not-the-token\";";
        const body = (await response.text()).replace(/window\.__CALVADI_TOKEN__="[^"]*";/, wrong);
        const digest = createHash("sha256").update(wrong).digest("base64");
        const headers = response.headers();
        headers["content-security-policy"] =
            headers["content-security-policy"].replace(/'sha256-[^']+'/, `'sha256-${digest}'`);
        await route.fulfill({ response, body, headers });
    };
    const { page, check } = await openPage(calvadi, DESKTOP, { routeIndex });
    const banner = page.locator("#engine-error");
    await banner.waitFor();
    assert.match(await banner.textContent(), /refused this page's access key/);
    assert.match(await banner.textContent(), /call 911/);
    assert.equal(await page.locator("#status").getAttribute("class"), "status down");
    assert.match(await page.locator("#status-text").textContent(), /Not connected/);
    await search(page, { need: "stroke", place: "Duluth, MN" });
    assert.match(await page.locator("#search-progress").textContent(), /could not run/);
    assert.equal(await banner.isVisible(), true);
    await screenshot(page, "wrong-token-desktop-1100");
    await check();
});

// A second installation: a street basemap, and a corpus whose encoder record was changed after
// it was signed, so that it loads unverified and as built by another encoder.
test("a street basemap is drawn from this server; corpus problems are named in plain words", async () => {
    const corpus = mkdtempSync(path.join(tmpdir(), "calvadi-tampered-corpus-"));
    cpSync(DEFAULT_CORPUS, corpus, { recursive: true });
    const encoder = JSON.parse(readFileSync(path.join(corpus, "encoder.json"), "utf8"));
    writeFileSync(path.join(corpus, "encoder.json"),
        JSON.stringify({ ...encoder, fingerprint: "lexical-v0-0000000000000000" }));
    const streets = await startCalvadi({ CALVADI_BASEMAP: BASEMAP, CALVADI_EMERGENCY_DIR: corpus });
    try {
        const tiles = [];
        const { page, check } = await openPage(streets, DESKTOP);
        page.on("response", (response) => {
            if (/\/tiles\/\d+\/\d+\/\d+\.mvt$/.test(new URL(response.url()).pathname)) {
                tiles.push(response.status());
            }
        });
        await page.locator("#map[data-basemap='streets']").waitFor();
        await page.waitForFunction(() => document.querySelector("#map canvas") !== null);
        await page.waitForTimeout(1500);
        assert.ok(tiles.includes(200), `tile answers: ${tiles}`);
        assert.match(await page.locator("#map-attribution").textContent(), /OpenStreetMap/);

        await page.locator(".status.warn").waitFor();
        const flags = await page.locator("#status-flags li").allTextContents();
        assert.equal(flags.length, 2, flags.join(" | "));
        assert.match(flags[0], /did not pass its integrity check/);
        assert.match(flags[1], /built by a different search model/);
        await page.screenshot({ path: path.join(ARTIFACTS, "streets-flags-desktop-1100.png") });
        await check();
    } finally {
        await streets.stop();
        rmSync(corpus, { recursive: true, force: true });
    }
});
