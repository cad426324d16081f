// The alerts panel and the feeds section end to end. Alerts: the real calvadi program receiving
// signed alerts over SSE from the signed-alert-service stand-in. Feeds: calvadi-test-server (the
// real application under the loopback feed policy) reading the feed-host stand-in, and the real
// program refusing a loopback feed. The browser guards of browser.mjs apply to every page:
// nothing fetched off 127.0.0.1, no policy violation, no script error, no dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { startCalvadi } from "./calvadi_server.mjs";
import { DESKTOP, PHONE, launchChromium, openPage, screenshot } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const ARTIFACTS = process.env.CALVADI_WEB_ARTIFACTS;
const WAIT_MS = 25_000; // longer than the page's 15 s refresh

const MARKUP_HEADLINE = 'Tornado warning <img src="x" onerror="alert(1)"><b>take cover</b>';
const TORNADO = {
    id: "tornado-1", event: "Tornado Warning", category: "Met", source: "nws", rights: "public-domain",
    severity: "Extreme", urgency: "Immediate", certainty: "Observed", headline: MARKUP_HEADLINE,
    instruction: "Go to a basement or an inside room on the lowest floor now.",
};

let browser;
const running = [];

before(async () => {
    for (const name of ["CALVADI_TEST_SERVER", "CALVADI_SIGNED_ALERT_SERVICE", "CALVADI_FEED_HOST"]) {
        if (!process.env[name]) throw new Error(`${name} must name the program of that target`);
    }
    if (ARTIFACTS) mkdirSync(ARTIFACTS, { recursive: true });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    for (const stop of running.reverse()) await stop();
});

// A stand-in program that prints `lines` lines of set-up, then answers one JSON command per line.
async function startStandIn(program, lines, args = []) {
    const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
    const output = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const head = [];
    for (let i = 0; i < lines; ++i) head.push((await output.next()).value);
    const stop = async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.stdin.end();
        await exited;
    };
    running.push(stop);
    return {
        head,
        async send(command) {
            child.stdin.write(`${JSON.stringify(command)}\n`);
            const reply = JSON.parse((await output.next()).value);
            assert.equal(reply.ok, true, JSON.stringify(reply));
            return reply;
        },
    };
}

async function startServer(env, options) {
    const server = await startCalvadi(env, options);
    running.push(() => server.stop());
    return server;
}

// Waits for text in what `selector` finds, pressing "Check again now" every few seconds so a step
// does not wait out the page's own refresh.
async function until(page, selector, hasText) {
    const target = page.locator(selector, { hasText }).first();
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        try {
            return await target.waitFor({ timeout: 2_000 });
        } catch (error) {
            if (Date.now() > deadline) throw error;
            await page.getByRole("button", { name: "Check again now" }).click();
        }
    }
}

function timestamp(date) {
    return date.toISOString().replace(/\.\d{3}Z$/, "+00:00");
}

test("watching a region, its alerts in force, what to do, a restart and unwatching", async () => {
    const service = await startStandIn(process.env.CALVADI_SIGNED_ALERT_SERVICE, 2);
    const [base, rootKey] = service.head;
    const env = {
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS,
        CALVADI_ALERT_BASE: base,
        CALVADI_ALERT_ALLOW_HTTP: "1",
        CALVADI_ALERT_TRANSPORT: "sse",
        CALVADI_ALERT_PUBKEY: rootKey,
    };
    let calvadi = await startServer(env);
    let { page, check } = await openPage(browser, calvadi, DESKTOP);
    const region = page.locator('.alert-region[data-region="US-CA"]');

    // A refusal in words; then the region typed loosely is watched under its code, and the page's
    // own refresh shows it connected.
    await page.getByLabel("Region code").fill("not a region!");
    await page.getByRole("button", { name: "Watch", exact: true }).click();
    await page.locator("#watch-message", { hasText: "That region could not be watched: not a region code." }).waitFor();
    await page.getByLabel("Region code").fill("us-ca ");
    await page.getByRole("button", { name: "Watch", exact: true }).click();
    await page.locator("#watch-message", { hasText: "Watching the region now." }).waitFor();
    await region.locator("li", { hasText: /^Connected \(since \d\d:\d\d\)$/ }).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#alert-banner").isHidden(), true);

    // An extreme warning: a banner read out at once, and a card whose headline markup is text.
    await service.send({ command: "publish", region: "US-CA", overrides: TORNADO });
    await until(page, "#alert-banner", "Extreme alert for US-CA: Tornado Warning.");
    const card = page.locator('.alert-card[data-id="tornado-1"]');
    assert.equal(await card.locator(".alert-headline").textContent(), MARKUP_HEADLINE);
    assert.match(await card.locator(".alert-level").textContent(), /^Level 5 of 5 · Extreme · US-CA$/);
    assert.match(await card.locator(".alert-times").textContent(),
        /^Tornado Warning\. Issued (just now|1 min ago); expires \d\d:\d\d\.$/);
    assert.equal(await page.locator("#alert-list img, #alert-list b, #alert-banner img").count(), 0);
    assert.equal(await page.locator("#alert-banner").getAttribute("role"), "alert");

    // A forged alert: nothing of it shown, its rejection counted. Its expiry is seconds away, so a
    // later stream that sends it again correctly signed brings nothing back either.
    await service.send({ command: "fault", name: "bad_signature", on: true });
    const now = new Date();
    await service.send({
        command: "publish", region: "US-CA", overrides: {
            ...TORNADO, id: "forged-1", headline: "Forged: evacuate everyone now",
            issued: timestamp(now), expires: timestamp(new Date(now.getTime() + 5_000)),
        },
    });
    await until(page, '.alert-region[data-region="US-CA"] li', "1 alert(s) rejected");
    await service.send({ command: "fault", name: "bad_signature", on: false });
    assert.equal(await page.getByText("Forged").count(), 0);
    assert.equal(await page.locator(".alert-card").count(), 1);

    // A superseding alert takes the first one's place, in the list and in the banner.
    await service.send({
        command: "publish", region: "US-CA",
        overrides: { ...TORNADO, id: "tornado-2", supersedes: "tornado-1", headline: "Tornado warning extended to 15:00" },
    });
    await until(page, ".alert-card", "Tornado warning extended to 15:00");
    assert.equal(await page.locator(".alert-card").count(), 1);
    assert.match(await page.locator("#alert-banner").textContent(), /Tornado warning extended to 15:00/);
    assert.doesNotMatch(await page.locator("#alert-banner").textContent(), /take cover/);

    // What to do: the forecaster's instruction credited, and the offline tornado guides.
    const what = await playbook(page, "tornado-2");
    assert.match(what.credit, /^Instruction from National Weather Service$/);
    assert.equal(what.instruction, TORNADO.instruction);
    assert.ok(what.guides.length >= 1 && what.guides.length <= 3, what.guides.join(", "));
    assert.ok(what.guides.every((title) => /tornado/i.test(title)), what.guides.join(", "));
    await page.locator(".alert-guides button").first().click();
    await page.locator("#reader[open]").waitFor();
    assert.match(await page.locator("#reader-frame").getAttribute("src"), /^\/emergency\/doc\/disasters\/tornado\.html\?t=[^#]+#tornado-/);
    await page.getByRole("button", { name: "Close guide" }).click();
    if (ARTIFACTS) await screenshot(page, "alerts-1100");
    await check();

    ({ page, check } = await openPage(browser, calvadi, PHONE));
    await page.locator(".alert-card").waitFor();
    await playbook(page, "tornado-2");
    if (ARTIFACTS) await screenshot(page, "alerts-360");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than a 360 px screen`);
    await check();

    // A restart on the same data folder watches the region again.
    await calvadi.stop({ keepData: true });
    calvadi = await startServer(env, { dataDir: calvadi.dataDir });
    ({ page, check } = await openPage(browser, calvadi, DESKTOP));
    await until(page, '.alert-region[data-region="US-CA"] li', /^Connected/);

    // Unwatching: gone from the panel, and still gone after a reload.
    await page.getByRole("button", { name: "Stop watching US-CA" }).click();
    await page.locator("#watch-message", { hasText: "Stopped watching US-CA." }).waitFor();
    await page.locator(".alert-region").waitFor({ state: "detached" });
    await page.reload();
    await page.locator("#alerts-none").waitFor(); // shown once the engine has answered
    assert.equal(await page.locator(".alert-region").count(), 0);
    await check();
});

// Opens "What to do" on an alert's card; the credit, the instruction and the guides' titles.
async function playbook(page, id) {
    const card = page.locator(`.alert-card[data-id="${id}"]`);
    await card.getByRole("button", { name: "What to do" }).click();
    await card.locator(".alert-playbook").waitFor();
    return {
        credit: await card.locator(".alert-credit").textContent(),
        instruction: await card.locator(".alert-instruction p").first().textContent(),
        guides: (await card.locator(".alert-guides button").allTextContents())
            .map((label) => label.replace(/^Open the guide: /, "")),
    };
}

test("feeds: unverified plain-text items on the test server, the loopback refusal on calvadi", async () => {
    const host = await startStandIn(process.env.CALVADI_FEED_HOST, 2);
    const [base, caFile] = host.head;
    const port = new URL(base).port;
    const server = await startServer({}, {
        binary: process.env.CALVADI_TEST_SERVER, args: ["--feed-port", port, "--feed-ca", caFile],
    });
    let { page, check } = await openPage(browser, server, DESKTOP);
    await addFeed(page, `${base}/health/pharos_fda-medwatch_rss.xml`, "FDA MedWatch");
    await addFeed(page, `${base}/hostile/feedparser_item_description_crazy.xml`, "");
    await page.locator(".feed-item", { hasText: "Crazy RSS" }).waitFor({ timeout: WAIT_MS });
    await page.locator(".feed-item", { hasText: "FDA MedWatch" }).first().waitFor();

    // Every item says it is unverified, and is made of the page's own list and paragraphs only:
    // nothing in a description became an element, an attribute or a script.
    const items = await page.locator(".feed-item").evaluateAll((nodes) => nodes.map((node) => ({
        label: node.querySelector(".feed-item-source")?.textContent ?? "",
        tags: [...node.querySelectorAll("*")].map((child) => child.tagName),
        attributes: [...node.querySelectorAll("*")].flatMap((child) => child.getAttributeNames()),
    })));
    assert.ok(items.length >= 2);
    for (const item of items) {
        assert.match(item.label, /^Unverified · /);
        assert.deepEqual([...new Set(item.tags)].filter((tag) => tag !== "P"), []);
        assert.deepEqual([...new Set(item.attributes)].filter((name) => name !== "class"), []);
    }
    assert.equal(await page.evaluate(() => typeof window.executeMe), "undefined");
    assert.equal(await page.locator("#alert-banner").isHidden(), true);
    assert.equal(await page.locator(".alert-card").count(), 0);
    assert.match(await page.locator("#feeds-heading").textContent(), /Unverified/);

    // Switched off, a feed's items go; switched on, they come back.
    const crazy = page.locator(".feed", { hasText: "feedparser_item_description_crazy.xml" });
    await crazy.getByLabel("Show its items").uncheck();
    await page.locator(".feed-item", { hasText: "Crazy RSS" }).waitFor({ state: "detached" });
    await crazy.getByLabel("Show its items").check();
    await page.locator(".feed-item", { hasText: "Crazy RSS" }).first().waitFor();
    if (ARTIFACTS) await screenshot(page, "feeds-1100");
    await check();

    ({ page, check } = await openPage(browser, server, PHONE));
    await page.locator(".feed-item").first().waitFor({ timeout: WAIT_MS });
    if (ARTIFACTS) await screenshot(page, "feeds-360");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than a 360 px screen`);
    // Removing one leaves the other.
    await page.locator(".feed", { hasText: "feedparser_item_description_crazy.xml" })
        .getByRole("button", { name: "Remove" }).click();
    await page.locator(".feed", { hasText: "feedparser_item_description_crazy.xml" }).waitFor({ state: "detached" });
    assert.equal(await page.locator(".feed").count(), 1);
    await check();

    // The program itself reads feeds under the strict guard: the same loopback feed is refused.
    const calvadi = await startServer({});
    ({ page, check } = await openPage(browser, calvadi, DESKTOP));
    await addFeed(page, `${base}/health/pharos_fda-medwatch_rss.xml`, "");
    await page.locator("#feeds-panel", { hasText: "non-public address" }).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator(".feed-item").count(), 0);
    await check();
});

async function addFeed(page, url, title) {
    await page.getByLabel("Feed address").fill(url);
    await page.getByLabel("Name").fill(title);
    await page.getByRole("button", { name: "Add feed" }).click();
    await page.locator(".feed", { hasText: url }).waitFor();
}
