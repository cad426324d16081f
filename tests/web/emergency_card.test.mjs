// The CPR coach on the emergency screen and the printable emergency card, in Debian's Chromium
// against the real program and the default corpus. Screenshots of the coach and PNGs of the
// printed card land in CALVADI_WEB_ARTIFACTS for a person to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage as openBrowserPage } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const BEAT_MS = 60_000 / 110;
const MEASURED_BEATS = 60;

let browser;
let calvadi;

before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await calvadi?.stop();
});

const openPage = (...args) => openBrowserPage(browser, ...args);
const coach = (page) => page.evaluate(() => ({
    running: window.calvadiCoach.running,
    muted: window.calvadiCoach.muted,
    scheduled: [...window.calvadiCoach.scheduled],
    played: window.calvadiCoach.played.map((entry) => ({ ...entry })),
    speaking: window.calvadiCoach.voice !== null && !window.calvadiCoach.voice.paused,
    gain: window.calvadiCoach.gain?.gain.value ?? null,
}));

async function openScreen(page) {
    await page.getByRole("button", { name: "Emergency", exact: true }).click();
    const screen = page.getByRole("dialog", { name: "Emergency" });
    await screen.waitFor();
    return screen;
}

test("the CPR coach keeps a 110-a-minute beat, speaks served steps, mutes, and stops on close", async () => {
    const { page, check } = await openPage(calvadi, DESKTOP);
    const voiceResponses = [];
    page.on("response", (response) => {
        if (response.url().includes("/static/voice/")) voiceResponses.push(response);
    });
    const screen = await openScreen(page);
    // Started from the keyboard; the state is announced in words, not only by the pulse.
    await screen.locator("#cpr-start").focus();
    await page.keyboard.press("Enter");
    assert.equal(await screen.locator("#cpr-start").getAttribute("aria-pressed"), "true");
    assert.match(await screen.getByRole("status").filter({ hasText: "Beat started" }).textContent(),
        /push hard and fast/);

    // A spoken step is fetched from this server and plays to its end.
    await page.waitForFunction(() => window.calvadiCoach.played.some((entry) => entry.event === "ended"),
        null, { timeout: 30_000 });
    const wav = voiceResponses.find((response) => response.url().endsWith(".wav"));
    assert.ok(wav, "a spoken step was requested");
    assert.equal(new URL(wav.url()).hostname, "127.0.0.1");
    assert.equal(wav.status(), 200);
    assert.equal(wav.headers()["content-type"], "audio/wav");
    assert.match(await screen.locator("#cpr-step").textContent(), /\S/, "the spoken step is also shown");
    await page.screenshot({ path: path.join(ARTIFACTS, "cpr-coach-desktop-1100.png") });

    await page.waitForFunction((count) => window.calvadiCoach.scheduled.length > count, MEASURED_BEATS,
        { timeout: 60_000 });
    const times = (await coach(page)).scheduled.slice(0, MEASURED_BEATS + 1);
    const intervals = times.slice(1).map((time, i) => (time - times[i]) * 1000);
    for (const interval of intervals) assert.ok(Math.abs(interval - BEAT_MS) <= 10, `beat interval ${interval} ms`);
    const mean = (times[MEASURED_BEATS] - times[0]) * 1000 / MEASURED_BEATS;
    assert.ok(Math.abs(mean - 545) <= 10, `mean beat interval ${mean} ms`);
    assert.ok(Number(await screen.locator("#cpr-count").textContent()) >= MEASURED_BEATS - 2, "the counter follows");

    // Muted: no step plays and the beat is silent, while the beat and captions go on.
    await screen.getByRole("button", { name: "Mute sound" }).click();
    const atMute = await coach(page);
    assert.equal(atMute.muted, true);
    assert.equal(atMute.gain, 0);
    assert.equal(atMute.speaking, false);
    await page.waitForTimeout(9_000);
    const muted = await coach(page);
    assert.equal(muted.played.filter((entry) => entry.event === "playing").length,
        atMute.played.filter((entry) => entry.event === "playing").length, "nothing spoken while muted");
    assert.ok(muted.scheduled.length > atMute.scheduled.length + 10, "the beat goes on");
    // Sound back on: the next step is spoken again.
    await screen.locator("#cpr-mute").click();
    await page.waitForFunction((count) => window.calvadiCoach.played.filter((entry) => entry.event === "playing").length > count,
        muted.played.filter((entry) => entry.event === "playing").length, { timeout: 20_000 });

    // Leaving the screen stops the beat, the voice and the audio clock.
    await page.keyboard.press("Escape");
    await screen.waitFor({ state: "hidden" });
    // The dialog's close event comes a moment after it is hidden.
    await page.waitForFunction(() => !window.calvadiCoach.running, null, { timeout: 2_000 });
    const closed = await coach(page);
    assert.equal(closed.running, false);
    assert.equal(closed.speaking, false);
    assert.equal(await page.evaluate(() => window.calvadiCoach.context), null);
    await page.waitForTimeout(1_500);
    assert.equal((await coach(page)).scheduled.length, closed.scheduled.length, "no beat after closing");
    await check();
});

test("the coach at phone width, and the 30:2 cycle pauses for breaths", async () => {
    const { page, check } = await openPage(calvadi, PHONE);
    const screen = await openScreen(page);
    await screen.getByLabel(/30 pushes and 2 breaths/).check();
    await screen.getByRole("button", { name: "Start CPR beat" }).click();
    // After the 30th push the person is told, in words, to give the breaths.
    await page.waitForFunction(() => /Give 2 breaths/.test(document.querySelector("#cpr-status").textContent),
        null, { timeout: 30_000 });
    assert.equal(await screen.locator("#cpr-count").textContent(), "30");
    assert.equal(await screen.locator("#cpr-cycle").textContent(), "30 of 30");
    await screen.locator("#cpr-coach").screenshot({ path: path.join(ARTIFACTS, "cpr-coach-phone-360.png") });
    await page.screenshot({ path: path.join(ARTIFACTS, "cpr-coach-phone-360-screen.png") });
    await page.waitForFunction(() => window.calvadiCoach.scheduled.length > 31, null, { timeout: 10_000 });
    const times = (await coach(page)).scheduled;
    const pause = (times[30] - times[29]) * 1000;
    assert.ok(pause > BEAT_MS + 3000, `pause for breaths ${pause} ms`);
    assert.ok(Math.abs((times[29] - times[28]) * 1000 - BEAT_MS) <= 10);
    // The pulse does not move for a person who asked for less motion.
    const pulseAnimation = () => page.locator("#cpr-pulse.beat").evaluate((pulse) => getComputedStyle(pulse).animationName);
    assert.equal(await pulseAnimation(), "cpr-beat-still");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.equal(await pulseAnimation(), "cpr-beat");
    await screen.getByRole("button", { name: "Close" }).click();
    await page.waitForFunction(() => !window.calvadiCoach.running, null, { timeout: 2_000 });
    await check();
});

// The five nearest hospitals with an emergency department, as the search reports them.
async function expectedHospitals(place) {
    const url = new URL("/search", calvadi.url);
    for (const [name, value] of Object.entries({ need: "", kind: "hospital", location: place, k: 20 })) {
        url.searchParams.set(name, String(value));
    }
    const answer = await (await fetch(url, { headers: { "X-Calvadi-Token": calvadi.token } })).json();
    return answer.results
        .filter((record) => (record.service_lines ?? []).some((line) => line.key === "emergency"))
        .sort((a, b) => a.distance_km - b.distance_km)
        .slice(0, 5);
}

test("the Duluth card prints on one sheet at Letter and at A4 with the hospitals in distance order", async () => {
    const hospitals = await expectedHospitals("Duluth, MN");
    assert.equal(hospitals.length, 5);
    const { page, response, check } = await openPage(calvadi, DESKTOP);
    assert.equal(response.status(), 200);
    const card = await page.goto(`${calvadi.url}/emergency/card?location=${encodeURIComponent("Duluth, MN")}&t=${calvadi.token}`);
    assert.equal(card.status(), 200);
    for (const format of ["Letter", "A4"]) {
        const pdf = path.join(ARTIFACTS, `emergency-card-${format}.pdf`);
        await page.pdf({ path: pdf, format, printBackground: false });
        assert.match(execFileSync("pdfinfo", [pdf]).toString(), /^Pages:\s+1$/m, `${format} is one page`);
        const text = execFileSync("pdftotext", ["-layout", pdf, "-"]).toString();
        let from = 0;
        for (const hospital of hospitals) {
            const at = text.indexOf(hospital.phone, from);
            assert.ok(at >= 0, `${format}: ${hospital.name} ${hospital.phone} after the one before`);
            from = at + hospital.phone.length;
        }
        for (const number of [/\b911\b/, /\b112\b/, /\b988\b/]) assert.match(text, number, format);
        assert.match(text, /Printed \d{4}-\d{2}-\d{2}/);
        execFileSync("pdftoppm", ["-png", "-r", "80", pdf, path.join(ARTIFACTS, `emergency-card-${format}`)]);
    }
    await check();
});

test("the card links are on the emergency screen and after a located search", async () => {
    const { page, check } = await openPage(calvadi, DESKTOP);
    const screen = await openScreen(page);
    await screen.locator("#emergency-place").fill("Duluth, MN");
    await screen.getByRole("button", { name: "Find hospitals" }).click();
    await screen.locator("#emergency-hospitals .card-hospital").first().waitFor();
    const href = await screen.getByRole("link", { name: "Print emergency card" }).getAttribute("href");
    const url = new URL(href, calvadi.url);
    assert.equal(url.pathname, "/emergency/card");
    assert.equal(url.searchParams.get("location"), "Duluth, MN");
    const [card] = await Promise.all([
        page.context().waitForEvent("page"),
        screen.getByRole("link", { name: "Print emergency card" }).click(),
    ]);
    await card.waitForLoadState();
    assert.equal(await card.locator(".hospitals li").count(), 5);
    await card.close();
    await screen.getByRole("button", { name: "Close" }).click();

    await page.getByLabel("What do you need?").fill("stroke");
    await page.getByLabel(/Where are you\?/).fill("Duluth, MN");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    const link = page.locator("#places .card-link");
    await link.waitFor();
    assert.equal(new URL(await link.getAttribute("href"), calvadi.url).searchParams.get("location"), "Duluth, MN");
    await check();
});
