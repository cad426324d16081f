// The default US basemap in the page: a fresh installation, no street map, and a hospital search
// in Duluth, MN. What MapLibre actually drew is read back through its rendered features (state and
// county lines, town names placed after collisions), never from pixels alone; no request may leave
// this computer, glyphs included. Prints the time from the search to the first finished map paint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage, screenshot } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const GLYPHS = path.join(SOURCE_DIR, "web/vendor/glyphs/DejaVuSans/0-255.pbf");
// How far (CSS pixels) a town's point may lie from the nearest result marker.
const NEAR_MARKER_PX = 150;

let browser;
let calvadi;

before(async () => {
    for (const file of ["web/vendor/maplibre-gl-csp.js", GLYPHS]) {
        const full = path.resolve(SOURCE_DIR, file);
        if (!existsSync(full)) throw new Error(`${full} is missing: run scripts/setup.sh`);
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await calvadi?.stop();
});

// Fills the search form, starts a clock on submit that stops at the first time the map has
// finished drawing with the result markers on it, and runs the search.
async function timedSearch(page, { need, place, kind }) {
    await page.getByLabel("What do you need?").fill(need);
    await page.getByLabel(/Where are you\?/).fill(place);
    await page.locator(`label.chip:has(input[value="${kind}"])`).click();
    await page.evaluate(() => {
        const map = window.calvadiMap;
        window.firstPaintMs = new Promise((resolve) => {
            document.getElementById("search-form").addEventListener("submit", () => {
                const start = performance.now();
                const onIdle = () => {
                    if (document.querySelector("#map .marker:not(.marker-origin)") === null) return;
                    map.off("idle", onIdle);
                    resolve(performance.now() - start);
                };
                map.on("idle", onIdle);
            }, { once: true });
        });
    });
    await page.getByRole("button", { name: "Search", exact: true }).click();
    return page.evaluate(() => window.firstPaintMs);
}

// What the map drew: state and county names whose lines are on screen, the town names placed,
// and where the towns and the result markers are, in pixels of the map.
function drawnFeatures() {
    const map = window.calvadiMap;
    const names = (layer) => [...new Set(map.queryRenderedFeatures({ layers: [layer] })
        .map((feature) => feature.properties.name))];
    const box = map.getContainer().getBoundingClientRect();
    const centre = (element) => {
        const rect = element.getBoundingClientRect();
        return { x: rect.left + rect.width / 2 - box.left, y: rect.top + rect.height / 2 - box.top };
    };
    return {
        zoom: map.getZoom(),
        states: names("base-state-lines"),
        counties: names("base-county-lines"),
        towns: map.queryRenderedFeatures({ layers: ["base-town-labels"] }).map((feature) => ({
            name: feature.properties.name,
            state: feature.properties.state,
            ...map.project(feature.geometry.coordinates),
        })),
        markers: [...document.querySelectorAll("#map .marker:not(.marker-origin)")].map(centre),
        // MapLibre draws names in a browser font when a glyph range fails to load: the labels must
        // come from the ranges this server built.
        glyphRanges: performance.getEntriesByType("resource")
            .filter((entry) => new URL(entry.name).pathname.startsWith("/static/vendor/glyphs/"))
            .map((entry) => ({ path: new URL(entry.name).pathname, status: entry.responseStatus,
                bytes: entry.encodedBodySize })),
    };
}

test("a hospital search in Duluth, MN draws state and county lines and town names by the markers", async () => {
    for (const [name, viewport] of [["desktop-1100", DESKTOP], ["phone-360", PHONE]]) {
        const { page, check } = await openPage(browser, calvadi, viewport);
        await page.locator("#map[data-basemap='default']").waitFor();
        assert.match(await page.locator("#map-attribution").textContent(), /U\.S\. Census Bureau, Natural Earth, GeoNames/);

        const paintMs = await timedSearch(page, { need: "stroke", place: "Duluth, MN", kind: "hospital" });
        console.log(`first map paint after the search (${name}): ${paintMs.toFixed(0)} ms`);
        await page.locator("#map").screenshot({ path: path.join(ARTIFACTS, `basemap-duluth-map-${name}.png`) });
        await screenshot(page, `basemap-duluth-${name}`);

        const drawn = await page.evaluate(drawnFeatures);
        const summary = JSON.stringify({ ...drawn, towns: drawn.towns.map((town) => town.name) });
        assert.ok(drawn.markers.length >= 3, summary);
        assert.deepEqual(drawn.glyphRanges.map(({ path: file, status }) => [file, status]),
            [["/static/vendor/glyphs/DejaVuSans/0-255.pbf", 200]]);
        assert.ok(drawn.glyphRanges[0].bytes > 10_000, `glyph range of ${drawn.glyphRanges[0].bytes} bytes`);
        assert.ok(drawn.states.includes("Minnesota") && drawn.states.includes("Wisconsin"),
            `state lines: ${drawn.states}`);
        // Duluth's county and the one across the river in Wisconsin.
        assert.ok(drawn.counties.includes("St. Louis") && drawn.counties.includes("Douglas"),
            `county lines: ${drawn.counties}`);
        for (const [town, state] of [["Duluth", "MN"], ["Superior", "WI"]]) {
            const label = drawn.towns.find((candidate) => candidate.name === town && candidate.state === state);
            assert.ok(label, `no "${town}" label drawn: ${summary}`);
            const nearest = Math.min(...drawn.markers.map((marker) => Math.hypot(marker.x - label.x, marker.y - label.y)));
            assert.ok(nearest < NEAR_MARKER_PX, `"${town}" is ${nearest.toFixed(0)} px from the nearest marker`);
        }

        await check();
    }
});
