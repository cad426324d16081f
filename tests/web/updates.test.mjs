// The update check from the About section of Settings: the real calvadi program asking a release
// manifest served on 127.0.0.1 by this test (plain http, allowed by the setting). The page shows
// a newer build with its size, SHA-256 and an address to copy (never a link), then "up to date",
// then an unreachable server, in words. The manifest server counts the requests: none until the
// button is pressed, one per press. The browser guards of browser.mjs apply: nothing fetched off
// 127.0.0.1, no policy violation, no script error, no dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { arch } from "node:os";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const HOST_ARCH = { x64: "x86_64", arm64: "arm64" }[arch()] ?? arch();
const DOWNLOAD_BASE = "https://downloads.example.org/calvadi";

let browser;
let calvadi;
let publisher;
let latest = "0.7.0";
const asked = [];

function manifest() {
    const build = {
        kind: "desktop", platform: "linux", arch: HOST_ARCH, bytes: 52_428_800, sha256: DIGEST,
        file: `${latest}/calvadi-${latest}-linux-${HOST_ARCH}.tar.gz`,
    };
    return { latest, base_url: DOWNLOAD_BASE, releases: { [latest]: { artifacts: [build] } } };
}

before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    publisher = createServer((request, response) => {
        asked.push(request.url);
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify(manifest()));
    });
    await new Promise((resolve) => publisher.listen(0, "127.0.0.1", resolve));
    calvadi = await startCalvadi({
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS,
        CALVADI_VERSION: "0.6.5",
        CALVADI_RELEASES_URL: `http://127.0.0.1:${publisher.address().port}/releases.json`,
        CALVADI_UPDATE_ALLOW_HTTP: "1",
    });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await calvadi?.stop();
    if (publisher.listening) await new Promise((resolve) => publisher.close(resolve));
});

async function openAbout(viewport) {
    const opened = await openPage(browser, calvadi, viewport);
    const { page } = opened;
    await page.locator("#settings-open").click();
    await page.locator("#about-version", { hasText: "0.6.5" }).waitFor();
    return opened;
}

async function checkForUpdates(page, outcome) {
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.locator(`#update-result[data-outcome="${outcome}"]`).waitFor();
    assert.equal(await page.getByRole("button", { name: "Check for updates" }).isEnabled(), true);
    return page.locator("#update-result");
}

test("a newer build on a phone: its facts and address fit the screen", async () => {
    const { page, check } = await openAbout(PHONE);
    assert.deepEqual(asked, [], "nothing asked at start or when Settings opens");
    await checkForUpdates(page, "newer");
    assert.deepEqual(asked, ["/releases.json"]);
    const overflow = await page.locator("#settings").evaluate((dialog) => dialog.scrollWidth - dialog.clientWidth);
    assert.equal(overflow, 0, "nothing wider than the dialog");
    await page.locator("#about").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(ARTIFACTS, "updates-newer-360.png") });
    await check();
});

test("a newer version, up to date, and an unreachable update server, in words", async () => {
    asked.length = 0;
    const { page, check } = await openAbout(DESKTOP);
    assert.deepEqual(asked, [], "nothing asked before the button");

    const result = await checkForUpdates(page, "newer");
    assert.deepEqual(asked, ["/releases.json"]);
    assert.equal(await result.locator(".update-headline").textContent(),
        "A newer version is available: 0.7.0 (you have 0.6.5).");
    assert.equal(await result.locator("dd").nth(0).textContent(), "52.4 MB (52,428,800 bytes)");
    assert.equal(await result.locator(".update-digest").textContent(), DIGEST);
    const address = page.getByLabel("Download address");
    assert.equal(await address.inputValue(),
        `${DOWNLOAD_BASE}/0.7.0/calvadi-0.7.0-linux-${HOST_ARCH}.tar.gz`);
    assert.equal(await address.getAttribute("readonly"), "");
    assert.equal(await page.locator("#update-result a").count(), 0, "the address is never a link");
    await page.getByRole("button", { name: "Copy address" }).click();
    await result.locator(".update-copied:not(:empty)").waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, "updates-newer-1100.png") });

    latest = "0.6.5";
    await checkForUpdates(page, "current");
    assert.equal(await result.textContent(), "Calvadi is up to date (version 0.6.5).");
    assert.equal(asked.length, 2, "one request per check");

    await new Promise((resolve) => publisher.close(resolve));
    await checkForUpdates(page, "unreachable");
    assert.equal(await result.textContent(),
        "Could not reach the update server. Check the internet connection and try again later.");
    await page.screenshot({ path: path.join(ARTIFACTS, "updates-unreachable-1100.png") });
    await check();
});
