// Online research from the page, end to end: the real calvadi program querying the
// research-api-service stand-in (PubMed, Europe PMC, ClinicalTrials.gov and the news index on
// loopback). The switch in Settings, the quick search and full review with their cards, failures
// in words, a refused switch, and what a typed sentence leaves in the stand-in's log. The browser
// guards of browser.mjs apply to every page: nothing fetched off 127.0.0.1, no policy violation,
// no script error, no dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { startCalvadi } from "./calvadi_server.mjs";
import { DESKTOP, PHONE, launchChromium, openPage, screenshot } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const ARTIFACTS = process.env.CALVADI_WEB_ARTIFACTS;
const REVIEW_MS = 60_000;
// The agent's instruction once its lookups have answered: the step where a model writes its answer.
const AT_ANSWER = "The tool results directly above are your source";

let browser;
const running = [];

before(async () => {
    if (!process.env.CALVADI_RESEARCH_API_SERVICE) {
        throw new Error("CALVADI_RESEARCH_API_SERVICE must name the research-api-service program");
    }
    if (ARTIFACTS) mkdirSync(ARTIFACTS, { recursive: true });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    for (const stop of running.reverse()) await stop();
});

// The stand-in prints its four base URLs, then answers one JSON command per line.
async function startResearchApi() {
    const child = spawn(process.env.CALVADI_RESEARCH_API_SERVICE, [], { stdio: ["pipe", "pipe", "inherit"] });
    const output = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const bases = [];
    for (let i = 0; i < 4; ++i) bases.push((await output.next()).value);
    running.push(async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.stdin.end();
        await exited;
    });
    const send = async (command) => {
        child.stdin.write(`${JSON.stringify(command)}\n`);
        const reply = JSON.parse((await output.next()).value);
        assert.equal(reply.ok, true, JSON.stringify(reply));
        return reply;
    };
    return {
        bases,
        send,
        // Every request line so far, its query decoded.
        async requests() {
            return (await send({ command: "requests" })).requests.map((line) =>
                decodeURIComponent(line.replaceAll("+", " ")));
        },
    };
}

async function startServer(api, extra = {}) {
    const [pubmed, europepmc, ctgov, gdelt] = api.bases;
    const server = await startCalvadi({
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS,
        CALVADI_PUBMED_BASE: pubmed,
        CALVADI_EUROPEPMC_BASE: europepmc,
        CALVADI_CTGOV_BASE: ctgov,
        CALVADI_GDELT_BASE: gdelt,
        CALVADI_GDELT_INTERVAL: "0",
        CALVADI_RESEARCH_BACKOFF: "0",
        ...extra,
    });
    running.push(() => server.stop());
    return server;
}

// A route of the engine as the page's own requests see it.
async function engine(server, route) {
    const response = await fetch(`${server.url}${route}`, { headers: { "X-Calvadi-Token": server.token } });
    assert.equal(response.status, 200, route);
    return response.json();
}

async function post(server, route, body) {
    const response = await fetch(`${server.url}${route}`, {
        method: "POST", body: JSON.stringify(body),
        headers: { "X-Calvadi-Token": server.token, "Content-Type": "application/json" },
    });
    assert.equal(response.status, 200, route);
    return response.json();
}

async function openSettings(page) {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    return page.getByRole("switch", { name: "Online research" });
}

async function runResearch(page, button, condition, therapy = "") {
    await page.getByLabel("Condition").fill(condition);
    await page.getByLabel(/Therapy of interest/).fill(therapy);
    await page.getByRole("button", { name: button, exact: true }).click();
    await page.locator("#research-progress", { hasText: /finished in|Stopped waiting|could not/ })
        .waitFor({ timeout: REVIEW_MS });
}

test("switching research on knowingly, a quick search, a full review and a reload", async () => {
    const api = await startResearchApi();
    const server = await startServer(api);
    const { page, check } = await openPage(browser, server, DESKTOP);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    const badge = page.locator("#research-badge");
    const consent = page.locator("#research-consent");

    // Off at first: one line pointing to Settings, no badge, no form.
    await page.getByText("Online research is off, so nothing leaves this computer.").waitFor();
    assert.equal(await badge.isVisible(), false);
    assert.equal(await page.getByRole("button", { name: "Quick search" }).isVisible(), false);

    // The switch first says what leaves the computer; Cancel leaves research off.
    let toggle = await openSettings(page);
    await toggle.click();
    await consent.waitFor();
    const warning = await consent.innerText();
    for (const words of ["the condition words", "PubMed, Europe PMC, ClinicalTrials.gov and a news index",
        "Names, ages, places, dates, numbers and contact details are removed", "Nothing else",
        "turn it off again at any time"]) {
        assert.ok(warning.includes(words), `the warning says "${words}": ${warning}`);
    }
    assert.equal(await toggle.isChecked(), false);
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await consent.isVisible(), false);
    assert.equal(await toggle.isChecked(), false);
    assert.equal((await engine(server, "/settings")).research, false);

    // Confirmed, it is on: the switch, the badge, the settings and /health agree.
    await toggle.click();
    await page.getByRole("button", { name: "Turn on online research" }).click();
    await page.locator("#settings-message", { hasText: "Online research is on." }).waitFor();
    assert.equal(await toggle.isChecked(), true);
    await screenshot(page, "research-settings-desktop");
    assert.equal((await engine(server, "/settings")).research, true);
    assert.equal((await engine(server, "/health")).research, true);
    await page.getByRole("button", { name: "Close", exact: true }).click();
    assert.equal(await badge.innerText(), "Online research on");

    // Quick search: cards with labels and identifiers; Copy puts the PMID on the clipboard.
    await runResearch(page, "Quick search", "migraine");
    const cards = page.locator("#research-results .research-card");
    assert.ok(await cards.count() > 0, "the quick search shows cards");
    assert.ok(await page.locator("#research-results .tag-label").count() > 0, "cards carry evidence labels");
    const pmidRow = page.locator("#research-results .research-id", { has: page.locator("dt", { hasText: /^PMID$/ }) }).first();
    const pmid = await pmidRow.locator("code").innerText();
    assert.match(pmid, /^\d+$/);
    await pmidRow.getByRole("button", { name: /^Copy PMID/ }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pmid);
    assert.equal(await page.locator("#research-results a").count(), 0, "no link out of Calvadi");
    // The stand-in's recorded trials may not match a short query; those shown name phase and status.
    for (const line of await page.locator("#research-results .research-trial .card-kind").allInnerTexts()) {
        assert.match(line, /^Clinical trial · Phase: .* · Status: /);
    }

    // Full review: progress while it runs (one source answers late), then header, cited body whose
    // markers jump to their source cards, where offered, and the disclaimer last. A stroke with a
    // thrombolytic names hospitals of the default corpus, so the where-offered stage has a block.
    await api.send({ command: "fault", path: "/api/v2/studies", name: "delay", responses: 1 });
    await page.getByLabel("Condition").fill("stroke");
    await page.getByLabel(/Therapy of interest/).fill("thrombolytic therapy");
    await page.getByRole("button", { name: "Full review", exact: true }).click();
    await page.locator("#research-progress", { hasText: /Full review running: \d+ s so far/ }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Stop waiting" }).isVisible(), true);
    await page.locator("#research-progress", { hasText: "Full review finished" }).waitFor({ timeout: REVIEW_MS });
    const review = page.locator("#research-results .research-review");
    assert.match(await review.locator(".review-header").innerText(), /EVIDENCE SUMMARY/);
    const cite = review.locator(".review-body button.cite").first();
    const marker = await cite.innerText();
    await cite.click();
    const focused = await page.evaluate(() => document.activeElement?.querySelector(".research-marker")?.textContent);
    assert.equal(focused, marker, "the marker jumps to its source card");
    assert.ok(await review.locator(".review-sources .research-card").count() > 0);
    assert.ok(await review.locator(".where-offered").count() > 0, "a where-offered block is shown");
    assert.match(await review.locator(".hospital-disclaimer").innerText(), /not the quality of its care/);
    assert.equal(await review.evaluate((node) => node.lastElementChild.className), "research-disclaimer");
    assert.match(await review.locator(".research-disclaimer").innerText(), /NOT approved or recommended treatments/);
    await screenshot(page, "research-review-desktop");

    // Every source down: the failure in plain words, for both kinds of run.
    await api.send({ command: "fault", path: "/", name: "status_500" });
    await runResearch(page, "Quick search", "asthma");
    const quickFailure = await page.locator("#research-results .research-failures").innerText();
    assert.match(quickFailure, /Some sources gave no answer/);
    assert.match(quickFailure, /PubMed: /);
    await runResearch(page, "Full review", "asthma");
    assert.match(await page.locator("#research-results .research-failures").innerText(),
        /searches failed[\s\S]*No study or trial could be fetched/);
    await screenshot(page, "research-failed-desktop");

    // A stalled run can be left: the page stops waiting at once.
    await api.send({ command: "fault", path: "/", name: "stall" });
    await page.getByLabel("Condition").fill("gout");
    await page.getByRole("button", { name: "Full review", exact: true }).click();
    await page.getByRole("button", { name: "Stop waiting" }).click();
    await page.locator("#research-progress", { hasText: "Stopped waiting for the full review." }).waitFor();
    await api.send({ command: "clear" });

    // The choice survives a reload.
    await page.reload();
    await badge.waitFor();
    toggle = await openSettings(page);
    assert.equal(await toggle.isChecked(), true);
    await check();

    // A phone-sized window: the panel and its cards fit.
    const phone = await openPage(browser, server, PHONE);
    await phone.page.getByLabel("Condition").fill("migraine");
    await phone.page.getByRole("button", { name: "Full review", exact: true }).click();
    await phone.page.locator("#research-progress", { hasText: "Full review finished" }).waitFor({ timeout: REVIEW_MS });
    const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than a 360 px window`);
    await screenshot(phone.page, "research-review-phone");
    await openSettings(phone.page);
    await screenshot(phone.page, "research-settings-phone");
    await phone.check();
});

test("a typed sentence leaves no name, age or town in what is sent", async () => {
    const api = await startResearchApi();
    const server = await startServer(api);
    const { page, check } = await openPage(browser, server, DESKTOP);
    await (await openSettings(page)).click();
    await page.getByRole("button", { name: "Turn on online research" }).click();
    await page.locator("#settings-message", { hasText: "Online research is on." }).waitFor();
    await page.getByRole("button", { name: "Close", exact: true }).click();

    await runResearch(page, "Quick search", "My neighbour Margaret Thornton, 67, from Duluth has migraine");
    const sent = await api.requests();
    assert.ok(sent.some((line) => /migraine/i.test(line)), `the condition was searched: ${sent.join("\n")}`);
    for (const personal of ["Margaret", "Thornton", "67", "Duluth"]) {
        const word = new RegExp(`\\b${personal}\\b`, "i");
        assert.deepEqual(sent.filter((line) => word.test(line)), [], `"${personal}" was sent`);
    }
    await check();
});

test("a refused switch shows its reason and stays off", async () => {
    const api = await startResearchApi();
    // A de-identification pack that is not installed: nothing may be sent, so research stays off.
    const server = await startServer(api, { CALVADI_DEID_MODEL: "not-installed" });
    const { page, check } = await openPage(browser, server, DESKTOP);
    const toggle = await openSettings(page);
    await toggle.click();
    await page.getByRole("button", { name: "Turn on online research" }).click();
    const blocked = page.locator("#research-blocked");
    await blocked.waitFor();
    const text = await blocked.innerText();
    assert.match(text, /Online research was not turned on\./);
    assert.match(text, /not installed|not found/);
    assert.match(text, /Reinstall Calvadi's data/);
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await page.locator("#research-badge").isVisible(), false);
    assert.equal((await engine(server, "/settings")).research, false);
    await screenshot(page, "research-refused-desktop");
    assert.deepEqual(await api.requests(), []);
    await check();
});

test("the chat shows the assistant's research with the same cards", async () => {
    const api = await startResearchApi();
    const scratch = mkdtempSync(path.join(tmpdir(), "calvadi-research-chat-"));
    running.push(async () => rmSync(scratch, { recursive: true, force: true }));
    const script = path.join(scratch, "scripted.gguf");
    writeFileSync(script, [
        { match: AT_ANSWER, reply: "Here is what published research says about migraine." },
        { match: "", reply: `<tool_call>${JSON.stringify({ name: "deep_research", arguments: { condition: "migraine" } })}` },
    ].map((line) => JSON.stringify(line)).join("\n") + "\n");
    const server = await startServer(api, {
        CALVADI_MODEL_WORKER: process.env.CALVADI_SCRIPTED_WORKER, CALVADI_HERMES_GGUF: script,
    });
    assert.equal((await post(server, "/settings", { research: true })).research, true);
    const { page, check } = await openPage(browser, server, DESKTOP);
    await page.getByLabel("Your question").fill("what does research say about migraine");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    const sources = page.locator("#chat-log .turn-sources");
    await sources.locator(".research-card").first().waitFor({ timeout: REVIEW_MS });
    assert.match(await sources.innerText(), /Online research: quick search/);
    assert.ok(await sources.locator(".research-id", { hasText: "PMID" }).count() > 0, "identifiers shown");
    assert.equal(await sources.locator("a").count(), 0, "no link out of Calvadi");
    await screenshot(page, "research-chat-desktop");
    await check();
});
