// The browser side of the page tests: Debian's Chromium driven by Playwright, and pages that fail
// their test on any request that would leave this computer, any Content-Security-Policy violation,
// any script error and any dialog (the page never opens one; script smuggled into it would).
import assert from "node:assert/strict";
import path from "node:path";
import { tmpdir } from "node:os";
import { chromium } from "playwright-core";

export const ARTIFACTS = process.env.CALVADI_WEB_ARTIFACTS ?? path.join(tmpdir(), "calvadi-web-artifacts");
export const DESKTOP = { width: 1100, height: 800 };
export const PHONE = { width: 360, height: 740 };

// Playwright gives the browser a fresh profile of its own.
export function launchChromium() {
    return chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: [
            "--no-sandbox", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run",
            // WebGL for the map from the software renderer; there is no GPU here.
            "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
        ],
    });
}

// A page that records every request, refuses those leaving 127.0.0.1, and collects policy
// violations, script errors and dialogs. check() asserts that none happened.
export async function openPage(browser, server, viewport = DESKTOP, { routeIndex } = {}) {
    // Less motion: no smooth scrolling still running when a screenshot is taken.
    const context = await browser.newContext({ viewport, reducedMotion: "reduce" });
    const leaks = [];
    const problems = [];
    await context.route("**/*", (route) => {
        const url = new URL(route.request().url());
        if (url.hostname !== "127.0.0.1") {
            leaks.push(url.href);
            return route.abort();
        }
        return route.continue();
    });
    context.on("request", (request) => {
        const url = new URL(request.url());
        if (!["data:", "blob:", "about:"].includes(url.protocol) && url.hostname !== "127.0.0.1") {
            leaks.push(url.href);
        }
    });
    await context.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (event) => {
            window.__violations = window.__violations ?? [];
            window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
        });
    });
    if (routeIndex) await context.route(`${server.url}/`, routeIndex);
    const page = await context.newPage();
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    page.on("dialog", (dialog) => {
        problems.push(`dialog: ${dialog.type()} ${dialog.message()}`);
        dialog.dismiss().catch(() => {});
    });
    const response = await page.goto(`${server.url}/`);
    return {
        page,
        response,
        async check() {
            const violations = await page.evaluate(() => window.__violations ?? []);
            assert.deepEqual(leaks, [], "requests left 127.0.0.1");
            assert.deepEqual(violations, [], "Content-Security-Policy violations");
            assert.deepEqual(problems, []);
            await context.close();
        },
    };
}

// Runs a search from the form and waits for its answer.
export async function search(page, { need = "", place = "", kind = "" }) {
    await page.getByLabel("What do you need?").fill(need);
    await page.getByLabel(/Where are you\?/).fill(place);
    await page.locator(`label.chip:has(input[value="${kind}"])`).click();
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.waitForFunction(() => {
        const results = document.getElementById("results");
        const progress = document.getElementById("search-progress").textContent;
        return !results.hasAttribute("aria-busy") && progress !== "" && !progress.startsWith("Searching");
    });
}

// A whole-page picture from the top, where the sticky top bar belongs.
export async function screenshot(page, name) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}
