// Key phrases of a guide from the phrase bank, end to end: the real calvadi program with a small
// lexicon of its own (CALVADI_PHRASE_DIR), Debian's Chromium driven by Playwright. Glossing the
// burns guide, the disclaimer, the original back, drafts only when asked, markup in a target shown
// as text, the choice kept after a reload, and the switch absent with a broken lexicon. The guards
// of browser.mjs apply to every page: nothing fetched off 127.0.0.1, no policy violation, no
// script error, no dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage as openBrowserPage, search } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const BURNS = "first-aid/burns.html";
const DISCLAIMER = "Phrase bank gloss — not an official translation. Authority wording remains English; " +
    "confirm critical steps against the original.";

const COOL = { source: "Cool the burn under cool running tap water for 20 minutes", target: "やけどを流水で20分間冷やしてください" };
const BLISTERS = { source: "Do not pop blisters", target: "<b>水ぶくれ</b>を<img src=x onerror=alert(1)>破らないでください" };
const WARM = { source: "Keep the rest of the person warm with a blanket", target: "毛布で体の他の部分を温かく保つ" };
const CALL = { source: "Call 911", target: "911番（または地域の緊急通報番号）に電話してください" };

const folders = [];
let browser;

before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});

function pair(id, { source, target }, status, parentDocs) {
    return {
        schema: 1, phrase_id: id, source_lang: "en", target_lang: "ja", source_text: source,
        target_text: target, parent_ids: [], parent_docs: parentDocs, status, kind: "guidance", scope: "phrase",
    };
}

// A lexicon folder: the pairs, and one zero signature row per pair (signatureRows to misalign it).
function lexicon(pairs, signatureRows = pairs.length) {
    const folder = mkdtempSync(path.join(tmpdir(), "calvadi-phrases-"));
    folders.push(folder);
    writeFileSync(path.join(folder, "phrase_pairs.jsonl"), pairs.map((p) => JSON.stringify(p)).join("\n") + "\n");
    writeFileSync(path.join(folder, "phrase_index_src.bin"), Buffer.alloc(64 * signatureRows));
    writeFileSync(path.join(folder, "manifest.json"), `${JSON.stringify({
        schema: 1, pairs: pairs.length, reviewed: pairs.filter((p) => p.status === "reviewed").length,
        with_target: pairs.length,
    }, null, 2)}\n`);
    return folder;
}

// The burns guide's own phrases (a draft among them), and "Call 911" for every guide: with pairs
// of its own, the burns guide gets only those.
const BANK = [
    pair("burns-cool", COOL, "reviewed", [BURNS]),
    pair("burns-blisters", BLISTERS, "reviewed", [BURNS]),
    pair("burns-warm", WARM, "draft", [BURNS]),
    pair("call-911", CALL, "reviewed", []),
];

// Opens a guide from a first-aid search, by the title of its passages; answers the guide's frame.
async function openGuide(page, need, title, doc) {
    await search(page, { need });
    const card = page.locator("#guidance .card-guidance", { hasText: title }).first();
    await card.getByRole("button", { name: "Read the steps" }).click();
    await page.locator("#reader").waitFor({ state: "visible" });
    assert.ok((await page.locator("#reader-frame").getAttribute("src")).startsWith(`/emergency/doc/${doc}?`));
    const guide = page.frameLocator("#reader-frame");
    await guide.locator("h1").waitFor();
    return guide;
}

const openBurnsGuide = (page) => openGuide(page, "how to cool a burn", "Burns: heat, chemical and electrical", BURNS);

// The gloss requests the page sends, as their JSON bodies.
function glossRequests(page) {
    const bodies = [];
    page.on("request", (request) => {
        if (new URL(request.url()).pathname === "/phrases/gloss") bodies.push(request.postDataJSON());
    });
    return bodies;
}

test("a guide's key phrases in Japanese: marked, disclaimed, original one tap away, kept after reload", async () => {
    const calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS, CALVADI_PHRASE_DIR: lexicon(BANK) });
    try {
        const { page, check } = await openBrowserPage(browser, calvadi, DESKTOP);
        const sent = glossRequests(page);
        const guide = await openBurnsGuide(page);
        const toggle = page.getByRole("switch", { name: "Key phrases in 日本語" });
        await toggle.waitFor();
        assert.equal(await toggle.isChecked(), false, "off until the person turns it on");
        assert.equal(await guide.locator("mark").count(), 0);
        assert.equal(sent.length, 0, "nothing is sent while glossing is off");

        const started = performance.now();
        await toggle.check();
        const disclaimer = page.locator("#phrase-disclaimer");
        await disclaimer.waitFor({ state: "visible" });
        const shownMs = performance.now() - started;
        assert.equal(await disclaimer.textContent(), DISCLAIMER);

        // One request: the guide's blocks, the section's record and its document, no drafts.
        assert.equal(sent.length, 1);
        const [body] = sent;
        assert.equal(body.parent_doc, BURNS);
        assert.match(body.parent_id, /^guidance:first-aid\/burns\.html#.+/);
        assert.equal(body.target_lang, "ja");
        assert.equal(body.allow_draft, false);
        assert.ok(body.text.includes(`\n\n${COOL.source}.`), "blocks travel separated by blank lines");
        assert.ok(!/\n\n\n|<[a-z]/i.test(body.text), "text only, one blank line between blocks");

        // The guide's own reviewed phrases are swapped and marked with their English; the markup in
        // a target is text; the draft and the phrase for other guides are not used.
        const marks = guide.locator("mark.phrase-gloss");
        assert.deepEqual(await marks.allTextContents(), [COOL.target, BLISTERS.target]);
        assert.deepEqual(await marks.evaluateAll((nodes) => nodes.map((n) => [n.title, n.lang])),
            [[COOL.source, "ja"], [BLISTERS.source, "ja"]]);
        assert.equal(await guide.locator("mark b, mark img, body img").count(), 0, "a target's markup stays text");
        const steps = guide.locator("li", { hasText: COOL.target });
        assert.match(await steps.textContent(), /^やけどを流水で20分間冷やしてください Start as soon as you can\./);
        assert.equal(await guide.locator("li", { hasText: COOL.source }).count(), 0);
        assert.ok(await guide.locator("li", { hasText: WARM.source }).count() >= 1, "the draft is not used");
        assert.ok(await guide.locator("p", { hasText: "Call 911 or your local emergency number" }).count() >= 1);
        assert.match(await page.locator("#phrase-message").textContent(), /2 key phrases shown in 日本語/);
        await steps.scrollIntoViewIfNeeded();
        await page.screenshot({ path: path.join(ARTIFACTS, "phrases-burns-desktop-1100.png") });

        // The original is one tap away, and one more tap brings the phrases back.
        await page.getByRole("button", { name: "Show original" }).click();
        assert.equal(await guide.locator("mark").count(), 0);
        assert.ok(await guide.locator("li", { hasText: `${COOL.source}.` }).count() >= 1, "the English is back");
        assert.equal(await disclaimer.isVisible(), false, "no disclaimer over the original");
        await page.getByRole("button", { name: "Show key phrases" }).click();
        await disclaimer.waitFor({ state: "visible" });
        assert.equal(await marks.count(), 2);

        // The time from a tap on "Show key phrases" to the glossed guide, measured in the page:
        // reading the blocks, the request, putting the answer in (printed, not a goal).
        const rounds = [];
        for (let i = 0; i < 25; i++) {
            rounds.push(await page.evaluate(() => new Promise((resolve) => {
                const shown = document.getElementById("phrase-disclaimer");
                const button = document.getElementById("phrase-original");
                button.click(); // the original
                const tapped = performance.now();
                const watch = new MutationObserver(() => {
                    if (shown.hidden) return;
                    watch.disconnect();
                    resolve(performance.now() - tapped);
                });
                watch.observe(shown, { attributes: true });
                button.click();
            })));
        }
        rounds.sort((a, b) => a - b);
        assert.equal(await marks.count(), 2);
        console.log(`# burns guide glossed after a tap: median ${rounds[12].toFixed(1)} ms, ` +
            `slowest of 25 ${rounds[24].toFixed(1)} ms (first, through Playwright: ${shownMs.toFixed(1)} ms)`);

        // Drafts only when asked for, marked apart.
        await page.getByLabel("include unreviewed phrases").check();
        await guide.locator("mark.phrase-draft").waitFor();
        assert.equal(await guide.locator("mark.phrase-draft").textContent(), WARM.target);
        assert.equal(sent.at(-1).allow_draft, true);
        await page.getByLabel("include unreviewed phrases").uncheck();
        await guide.locator("mark.phrase-draft").waitFor({ state: "detached" });

        // The choice is kept: after a reload the guide opens glossed.
        await page.reload();
        const again = await openBurnsGuide(page);
        await page.locator("#phrase-disclaimer").waitFor({ state: "visible" });
        assert.equal(await page.getByRole("switch", { name: "Key phrases in 日本語" }).isChecked(), true);
        assert.deepEqual(await again.locator("mark.phrase-gloss").allTextContents(), [COOL.target, BLISTERS.target]);

        // Turned off: the guide as written, and it stays off.
        await page.getByRole("switch", { name: "Key phrases in 日本語" }).uncheck();
        await again.locator("mark").first().waitFor({ state: "detached" });
        assert.equal(await page.getByRole("button", { name: /Show (original|key phrases)/ }).isVisible(), false);
        await check();

        const phone = await openBrowserPage(browser, calvadi, PHONE);
        const onPhone = await openBurnsGuide(phone.page);
        await phone.page.getByRole("switch", { name: "Key phrases in 日本語" }).check();
        await phone.page.locator("#phrase-disclaimer").waitFor({ state: "visible" });
        await onPhone.locator("mark.phrase-gloss").first().scrollIntoViewIfNeeded();
        await phone.page.screenshot({ path: path.join(ARTIFACTS, "phrases-burns-phone-360.png") });
        await phone.check();
    } finally {
        await calvadi.stop();
    }
});

test("a whole-guide passage takes the guide's place, and the original comes back", async () => {
    const NOSEBLEEDS = "first-aid/nosebleeds.html";
    const passage = "鼻血の止め方：前かがみに座り、鼻の柔らかい部分を10分間つまんでください。";
    const bank = [
        { ...pair("nosebleeds-ja", { source: "Nosebleeds", target: passage }, "reviewed", [NOSEBLEEDS]), scope: "passage" },
        pair("call-911", CALL, "reviewed", []),
    ];
    const calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS, CALVADI_PHRASE_DIR: lexicon(bank) });
    try {
        const { page, check } = await openBrowserPage(browser, calvadi, PHONE);
        const guide = await openGuide(page, "how to stop a nosebleed", "Nosebleeds", NOSEBLEEDS);
        await page.getByRole("switch", { name: "Key phrases in 日本語" }).check();
        await page.locator("#phrase-disclaimer").waitFor({ state: "visible" });
        const shown = guide.locator("body > article.phrase-passage[lang='ja'] > p");
        assert.deepEqual(await shown.allTextContents(), [passage]);
        assert.equal(await guide.locator("h1, h2, li").count(), 0, "nothing of the English guide beside it");
        await page.screenshot({ path: path.join(ARTIFACTS, "phrases-passage-phone-360.png") });

        await page.getByRole("button", { name: "Show original" }).click();
        assert.match(await guide.locator("h1").textContent(), /^Nosebleeds/);
        assert.equal(await guide.locator("article.phrase-passage").count(), 0);
        await check();
    } finally {
        await calvadi.stop();
    }
});

test("with a broken lexicon the switch is not offered and the guide reads as written", async () => {
    const cases = [
        { name: "signature rows that do not match the pairs", folder: () => lexicon(BANK, BANK.length - 1) },
        { name: "only draft pairs", folder: () => lexicon(BANK.map((p) => ({ ...p, status: "draft" }))) },
    ];
    for (const c of cases) {
        const calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS, CALVADI_PHRASE_DIR: c.folder() });
        try {
            const { page, check } = await openBrowserPage(browser, calvadi, PHONE);
            const sent = glossRequests(page);
            const status = page.waitForResponse((r) => new URL(r.url()).pathname === "/phrases/status");
            const guide = await openBurnsGuide(page);
            await status;
            await guide.locator("li", { hasText: COOL.source }).first().waitFor();
            assert.equal(await page.locator("#phrase-bar").isVisible(), false, c.name);
            assert.equal(await page.getByRole("switch").count(), 0, c.name);
            assert.equal(sent.length, 0, c.name);
            await check();
        } finally {
            await calvadi.stop();
        }
    }
});
