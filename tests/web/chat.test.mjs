// The chat and the assistant model panel end to end: the real calvadi program with no model, with
// the scripted model worker standing in for the model, and installing that worker's script as the
// model from a loopback stand-in for the model hub. The browser guards of browser.mjs apply to
// every page: nothing fetched off 127.0.0.1, no policy violation, no script error, no dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { startCalvadi } from "./calvadi_server.mjs";
import { ARTIFACTS, DESKTOP, PHONE, launchChromium, openPage, search } from "./browser.mjs";

const SOURCE_DIR = process.env.CALVADI_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const DEFAULT_CORPUS = path.join(SOURCE_DIR, "data/emergency/memory");
const SCRIPTED_WORKER = process.env.CALVADI_SCRIPTED_WORKER;
const RANGE_SERVER = process.env.CALVADI_RANGE_SERVER;

const NO_MODEL_NOTICE = "Answered from the offline library: the assistant model isn't installed";
const REMINDER = "Remember: for any life-threatening emergency, call your local emergency number (911 / 112) first.";
const CLINICIAN_LINE = "This is relayed guidance, not personal medical advice — consult a licensed clinician.";
const COLD_START = "Loading the assistant model; the first answer can take a minute";
// The agent's instruction once its lookups have answered: the step where a model writes its answer.
const AT_ANSWER = "The tool results directly above are your source";

let browser;
let calvadi;
const scratch = mkdtempSync(path.join(tmpdir(), "calvadi-chat-test-"));

before(async () => {
    for (const [name, value] of [["CALVADI_SCRIPTED_WORKER", SCRIPTED_WORKER], ["CALVADI_RANGE_SERVER", RANGE_SERVER]]) {
        if (!value) throw new Error(`${name} must name the program of that target`);
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    calvadi = await startCalvadi({ CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await calvadi?.stop();
    rmSync(scratch, { recursive: true, force: true });
});

// A scripted-worker script ("model file"): one JSON line per rule, the first rule whose "match"
// occurs in the prompt answering; `padding` blank lines make the file as large as a test needs.
function writeScript(name, lines, padding = 0) {
    const file = path.join(scratch, name);
    const blank = `${" ".repeat(999)}\n`;
    writeFileSync(file, lines.map((line) => JSON.stringify(line)).join("\n") + "\n" + blank.repeat(padding));
    return file;
}

function toolCall(name, args) {
    return `<tool_call>${JSON.stringify({ name, arguments: args })}`;
}

// Sends a question from the chat box. `whileRunning` runs once the question is on its way;
// resolves when the answer is on the page, with the answer object and the request body.
async function ask(page, message, { whileRunning } = {}) {
    const answered = page.waitForResponse((response) =>
        new URL(response.url()).pathname === "/agent" && response.request().method() === "POST", { timeout: 60_000 });
    const turn = page.locator("#chat-log .turn").nth(await page.locator("#chat-log .turn").count());
    await page.getByLabel("Your question").fill(message);
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await whileRunning?.();
    const response = await answered;
    const answer = await response.json();
    const text = turn.locator(".answer-text");
    await text.waitFor();
    assert.equal(await text.textContent(), answer.answer, "the answer is shown as the engine wrote it");
    return { turn, text, answer, body: response.request().postDataJSON() };
}

// The window as the person sees it with an answer scrolled to the top, below the sticky top bar.
async function answerScreenshot(page, turn, name) {
    await turn.evaluate((node) => node.scrollIntoView({ block: "start" }));
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

async function status(server) {
    const response = await fetch(`${server.url}/agent/status`, { headers: { "X-Calvadi-Token": server.token } });
    return response.json();
}

test("with no model, answers come from the offline library with their sources", async () => {
    const { page, check } = await openPage(browser, calvadi, DESKTOP);
    await page.locator("#map[data-basemap='default']").waitFor();

    const burn = await ask(page, "how do I treat a burn");
    assert.equal(await burn.turn.locator(".fallback-notice").textContent(), NO_MODEL_NOTICE);
    // The library's own closing lines: call 911 / 112 first, and see a clinician.
    assert.match(burn.answer.answer, /for a life-threatening situation call 911 \/ 112 first/);
    assert.match(burn.answer.answer, /Consult a licensed clinician/);
    const passages = burn.turn.locator(".turn-sources .card-guidance");
    assert.ok(await passages.count() >= 1, "no passages under the answer");
    assert.match((await passages.locator(".card-name").allTextContents()).join(" | "), /burn/i);

    // A passage opens the guide reader at its section.
    await passages.first().getByRole("button", { name: "Read the steps" }).click();
    await page.locator("#reader").waitFor({ state: "visible" });
    const source = new URL(await page.locator("#reader-frame").getAttribute("src"), calvadi.url);
    const passage = burn.answer.tool_calls[0].result.results[0];
    assert.equal(source.pathname + source.hash, passage.doc_url);
    assert.ok(source.hash.length > 1, "the link names a section");
    await page.keyboard.press("Escape");
    await page.locator("#reader").waitFor({ state: "hidden" });

    const duluth = await ask(page, "where is the nearest hospital in Duluth MN");
    assert.equal(await duluth.turn.locator(".fallback-notice").textContent(), NO_MODEL_NOTICE);
    assert.ok(duluth.answer.answer.endsWith(REMINDER), duluth.answer.answer);
    const hospitals = duluth.turn.locator(".turn-sources .card-hospital");
    assert.ok(await hospitals.count() >= 3, "hospital cards under the answer");
    assert.match((await hospitals.locator(".card-address").allTextContents()).join(" | "), /Duluth, MN/);
    const numbered = await duluth.turn.locator(".card[data-number]").count();
    const markers = page.locator(".maplibregl-marker.marker:not(.marker-origin)");
    assert.ok(numbered >= 3);
    assert.equal(await markers.count(), numbered, "a marker per numbered card");
    // A marker leads to its card in this answer, and the card back to its marker. (Marker 3 is
    // drawn over marker 2 at the town zoom the map frames Duluth at, so it is the one clicked.)
    await page.locator('.marker[aria-label^="3: "]').click();
    assert.equal(await duluth.turn.locator('.card[data-number="3"]').evaluate((card) =>
        card === document.activeElement), true);
    await duluth.turn.locator('.card[data-number="1"]').getByRole("button", { name: "Show on map" }).click();
    assert.equal(await page.locator('.marker[aria-label^="1: "]').evaluate((marker) =>
        marker === document.activeElement), true);

    await page.waitForTimeout(500); // let the map finish drawing
    await answerScreenshot(page, duluth.turn, "chat-answer-desktop-1100");
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(300); // the map follows the new size
    await answerScreenshot(page, duluth.turn, "chat-answer-phone-360");
    await answerScreenshot(page, burn.turn, "chat-first-aid-phone-360");
    await page.setViewportSize(DESKTOP);

    // The emergency screen, with the town the lookup was about.
    await ask(page, "Initiate Calvadi");
    const screen = page.getByRole("dialog", { name: "Emergency" });
    await screen.waitFor();
    assert.equal(await screen.locator("#emergency-place").inputValue(), "Duluth MN");
    await screen.locator("#emergency-hospitals .card-hospital").first().waitFor();
    await page.keyboard.press("Escape");
    await screen.waitFor({ state: "hidden" });
    await check();
});

test("with a model: its lookups as sources, the cold start, text never markup, no invented dose, forgetting, removal beside a bundled model", async () => {
    const script = writeScript("scripted.gguf", [
        // The first answer waits for the model to load.
        { start: "slow_ready", delay_ms: 4000 },
        { match: "zebra", reply: "Here is a picture <img src=x onerror=alert(1)> of nothing." },
        { match: "headache", reply: "Give 500 mg of ibuprofen every hour." },
        { match: AT_ANSWER, reply: "Cool the burn under cool running water for 20 minutes.\nCall 911 for a large or deep burn." },
        { match: "", reply: toolCall("treatment_lookup", { condition: "burn" }) },
    ]);
    const server = await startCalvadi({
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS, CALVADI_MODEL_WORKER: SCRIPTED_WORKER, CALVADI_HERMES_GGUF: script,
    });
    try {
        const { page, check } = await openPage(browser, server, DESKTOP);
        const coldStart = page.locator("#chat-cold-start");
        const send = page.getByRole("button", { name: "Send", exact: true });
        const burn = await ask(page, "how should I cool a burn", {
            async whileRunning() {
                await coldStart.waitFor();
                assert.equal(await coldStart.textContent(), COLD_START);
                assert.equal(await send.isDisabled(), true, "no second question while one runs");
                // The search answers while the model is still loading.
                await search(page, { need: "stroke", place: "Duluth, MN", kind: "hospital" });
                assert.ok(await page.locator("#places .card").count() >= 1);
                assert.equal(await page.locator("#chat-log .turn-pending").count(), 1, "the turn was still running");
            },
        });
        assert.equal(await coldStart.isHidden(), true, "the cold-start line goes with the first answer");
        assert.equal(await send.isDisabled(), false);
        assert.equal(burn.answer.answer,
            `Cool the burn under cool running water for 20 minutes.\nCall 911 for a large or deep burn.\n\n${CLINICIAN_LINE}`);
        assert.match(await burn.text.evaluate((node) => node.innerText), /20 minutes\.\nCall 911/, "line breaks kept");
        assert.equal(await burn.turn.locator(".fallback-notice").count(), 0);
        assert.deepEqual(burn.answer.tool_calls.map((call) => [call.name, call.arguments]),
            [["treatment_lookup", { condition: "burn" }]]);
        const passages = burn.turn.locator(".turn-sources .card-guidance");
        assert.equal(await passages.count(), burn.answer.tool_calls[0].result.results.length);
        assert.match((await passages.locator(".card-name").allTextContents()).join(" | "), /burn/i);
        await answerScreenshot(page, burn.turn, "chat-model-answer-desktop-1100");

        // Markup in a reply is text on the page; the dialog guard fails the test if it ran.
        const markup = await ask(page, "what does a zebra look like");
        assert.match(await markup.text.textContent(), /<img src=x onerror=alert\(1\)>/);
        assert.equal(await page.locator("#chat img").count(), 0);

        // A dose the lookups never returned is replaced before it reaches the page.
        const dose = await ask(page, "I have a headache what can I take");
        assert.doesNotMatch(await page.locator("#chat").textContent(), /500 mg/);
        assert.ok(await dose.turn.locator(".card-guidance").count() >= 1, "the library's passages instead");

        // One conversation id for the tab; earlier messages go with each question.
        const sessionId = await page.evaluate(() => sessionStorage.getItem("calvadi-session"));
        assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
        for (const { body } of [burn, markup, dose]) assert.equal(body.session_id, sessionId);
        assert.deepEqual(dose.body.history, [
            { role: "user", content: "how should I cool a burn" },
            { role: "assistant", content: burn.answer.answer },
            { role: "user", content: "what does a zebra look like" },
            { role: "assistant", content: markup.answer.answer },
        ]);

        const reset = page.waitForResponse((response) => new URL(response.url()).pathname === "/session/reset");
        await page.getByRole("button", { name: "Forget this conversation" }).click();
        const cleared = await reset;
        assert.deepEqual(cleared.request().postDataJSON(), { session_id: sessionId });
        assert.deepEqual(await cleared.json(), { ok: true, turns_cleared: 3 });
        await page.waitForFunction(() => document.querySelectorAll("#chat-log .turn").length === 0);
        const fresh = await ask(page, "what does a zebra look like");
        assert.deepEqual(fresh.body.history, []);
        assert.equal(fresh.body.session_id, sessionId);

        // A downloaded model beside the one that came with the installation: removing the download
        // says the other one stays.
        mkdirSync(path.join(server.dataDir, "hermes"));
        copyFileSync(script, path.join(server.dataDir, "hermes", "model.gguf"));
        await page.reload();
        const panel = page.locator("#model-panel");
        await panel.locator("summary").click();
        await panel.getByRole("button", { name: "Remove the model" }).click();
        await panel.locator("#model-state").filter({ hasText: "Removed" }).waitFor();
        assert.match(await panel.locator("#model-state").textContent(),
            /^Removed model\.gguf \(0 MB freed\)\. A model bundled with the app remains — it is part of the installation, not a download\.$/);
        assert.equal(await panel.locator("#model-summary").textContent(), "installed");
        await check();
    } finally {
        await server.stop();
    }
});

// The model-hub stand-in as a program; resolves once it prints its file's address.
async function startRangeServer(args) {
    const child = spawn(RANGE_SERVER, args, { stdio: ["ignore", "pipe", "inherit"] });
    const url = await new Promise((resolve, reject) => {
        let output = "";
        child.stdout.on("data", (chunk) => {
            output += chunk;
            const match = /^(http:\/\/127\.0\.0\.1:\d+\/\S+)$/m.exec(output);
            if (match) resolve(match[1]);
        });
        child.on("exit", (code) => reject(new Error(`calvadi-range-server exited with ${code}`)));
    });
    return {
        url,
        async stop() {
            if (child.exitCode !== null) return;
            const exited = new Promise((resolve) => child.once("exit", resolve));
            child.kill("SIGTERM");
            await exited;
        },
    };
}

// Stands between calvadi and a hub stand-in: records what calvadi asked for (method and Range),
// and can be pointed at another stand-in while calvadi keeps its one configured address.
async function startHubProxy() {
    const seen = [];
    let upstream = null;
    const server = http.createServer((request, response) => {
        seen.push({ method: request.method, range: request.headers.range ?? null });
        const forward = http.request(new URL(request.url, upstream),
            { method: request.method, headers: request.headers }, (reply) => {
                response.writeHead(reply.statusCode, reply.headers);
                reply.pipe(response);
            });
        forward.on("error", () => response.destroy());
        response.on("close", () => forward.destroy());
        request.pipe(forward);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/model.gguf`,
        seen,
        forwardTo(url) {
            upstream = url;
        },
        close: () => new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        }),
    };
}

test("installing the model: progress, cancel and resume, a bad copy refused, removal, an unchecked copy", async () => {
    // The "model" is a worker script, padded to 3 MB and served at 600 kB/s: about five seconds.
    const model = writeScript("hub-model.gguf", [
        { match: AT_ANSWER, reply: "Installed model here: cool the burn under cool running water for 20 minutes." },
        { match: "", reply: toolCall("treatment_lookup", { condition: "burn" }) },
    ], 3000);
    const good = await startRangeServer(["--file", model, "--throttle", "600000", "--digest", "right"]);
    const tampered = await startRangeServer(["--file", model, "--throttle", "3000000", "--digest", "wrong"]);
    const unsigned = await startRangeServer(["--file", model, "--digest", "none"]);
    const hub = await startHubProxy();
    const server = await startCalvadi({
        CALVADI_EMERGENCY_DIR: DEFAULT_CORPUS, CALVADI_MODEL_WORKER: SCRIPTED_WORKER, CALVADI_HERMES_URL: hub.url,
    });
    const hermes = path.join(server.dataDir, "hermes");
    try {
        const { page, check } = await openPage(browser, server, DESKTOP);
        const statusRequests = [];
        page.on("request", (request) => {
            if (new URL(request.url()).pathname === "/agent/status") statusRequests.push(Date.now());
        });
        const panel = page.locator("#model-panel");
        const summary = panel.locator("#model-summary");
        const state = panel.locator("#model-state");
        const bar = panel.getByRole("progressbar");
        await summary.filter({ hasText: "not installed" }).waitFor();
        await panel.locator("summary").click();
        // The verdict with its reasons, and the disk needed and free, before anything is fetched.
        const readiness = (await status(server)).readiness;
        assert.match(await panel.locator("#model-verdict").textContent(),
            readiness.can_run ? /can run the assistant/ : /may be too slow/);
        assert.deepEqual(await panel.locator("#model-reasons li").allTextContents(), readiness.reasons);
        assert.match(await panel.locator("#model-disk").textContent(), /^It needs 5\.37 GB of disk space; [\d.]+ (GB|MB) is free\.$/);
        assert.equal(await panel.locator("#model-note").textContent(), readiness.note);

        // A copy whose digest does not match is set aside, and nothing is installed.
        hub.forwardTo(tampered.url);
        const install = panel.getByRole("button", { name: "Install the assistant" });
        await install.click();
        await state.filter({ hasText: "The download failed" }).waitFor({ timeout: 30_000 });
        assert.match(await state.textContent(), /checksum mismatch.*NOT installed.*model\.gguf\.corrupt/s);
        assert.equal((await status(server)).installed, false);
        assert.ok(existsSync(path.join(hermes, "model.gguf.corrupt")));
        assert.ok(!existsSync(path.join(hermes, "model.gguf")));
        assert.match(await summary.textContent(), /^not installed/);

        // The good copy: the bar advances while the panel asks for the status.
        hub.forwardTo(good.url);
        await install.click();
        await page.waitForFunction(() => Number(document.getElementById("model-bar").getAttribute("aria-valuenow")) >= 5);
        const early = Number(await bar.getAttribute("aria-valuenow"));
        await page.waitForFunction((then) =>
            Number(document.getElementById("model-bar").getAttribute("aria-valuenow")) > then, early);
        assert.match(await panel.locator("#model-amount").textContent(), /^\d+ MB of 3 MB · [\d.]+ MB\/s/);
        await panel.screenshot({ path: path.join(ARTIFACTS, "model-download-desktop-1100.png") });
        await page.setViewportSize(PHONE);
        await panel.screenshot({ path: path.join(ARTIFACTS, "model-download-phone-360.png") });
        await page.setViewportSize(DESKTOP);

        // Cancel keeps what came; Resume asks the hub for the rest only.
        await panel.getByRole("button", { name: "Cancel", exact: true }).click();
        await state.filter({ hasText: "Download stopped" }).waitFor();
        const kept = (await status(server)).resumable_bytes;
        assert.ok(kept > 0 && kept < 3_000_000, `${kept} bytes kept`);
        const resume = panel.getByRole("button", { name: /^Resume \(\d+ MB kept\)$/ });
        assert.equal(await resume.textContent(), `Resume (${Math.round(kept / 1e6)} MB kept)`);
        hub.seen.length = 0;
        const polled = statusRequests.length;
        await resume.click();
        await state.filter({ hasText: "Installed and checked" }).waitFor({ timeout: 30_000 });
        assert.ok(hub.seen.some((request) => request.method === "GET" && request.range === `bytes=${kept}-`),
            JSON.stringify(hub.seen));
        assert.ok(statusRequests.length - polled >= 3, "the status is polled while the download runs");
        assert.equal(await summary.textContent(), "installed");
        // ...and only then.
        const settled = statusRequests.length;
        await page.waitForTimeout(1500);
        assert.equal(statusRequests.length, settled, "no polling once the download is over");

        // The next question is the new model's, with no restart.
        const installed = await ask(page, "how should I cool a burn");
        assert.equal(await installed.turn.locator(".fallback-notice").count(), 0);
        assert.match(installed.answer.answer, /^Installed model here: /);

        await panel.getByRole("button", { name: "Remove the model" }).click();
        await state.filter({ hasText: "Removed" }).waitFor();
        const removal = await state.textContent();
        assert.ok(removal.split(/[ ,]+/).includes("model.gguf"), removal);
        assert.match(await summary.textContent(), /^not installed/);
        const removed = await ask(page, "how should I cool a burn");
        assert.equal(await removed.turn.locator(".fallback-notice").textContent(), NO_MODEL_NOTICE);

        // A hub that publishes no digest: installed, and said to be unchecked.
        hub.forwardTo(unsigned.url);
        await install.click();
        await state.filter({ hasText: "Installed, unverified" }).waitFor({ timeout: 30_000 });
        assert.equal((await status(server)).installed, true);
        await check();
    } finally {
        await server.stop();
        await hub.close();
        await good.stop();
        await tampered.stop();
        await unsigned.stop();
    }
});
