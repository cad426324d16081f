// Feeds the person added themselves (news, health notices): unverified, so kept apart from the
// official alerts and never styled like one. Their items are plain text: titles, summaries and
// links are shown as words, never as markup or as links a click would follow.
import { deleteJson, getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { text } from "./format.js";

const REFRESH_MS = 15_000;

export function createFeedsPanel({ panel, onEngineError }) {
    const part = (id) => panel.querySelector(`#${id}`);
    const message = part("feed-message");
    let asked = 0;

    part("feed-form").addEventListener("submit", async (event) => {
        event.preventDefault();
        const url = part("feed-url");
        const title = part("feed-title");
        const added = await change(() => postJson("/subscriptions/feed", { url: url.value.trim(), title: title.value.trim() }));
        if (added) {
            url.value = "";
            title.value = "";
        }
    });

    refresh();
    setInterval(refresh, REFRESH_MS);

    // Runs one change; true when the engine took it. The refresh after it is not waited for:
    // reading the feeds can take seconds, and the form is free again at once.
    async function change(send) {
        try {
            const answer = await send();
            fill(message, answer.ok ? "" : `Not changed: ${text(answer.error)}.`);
            refresh();
            return answer.ok === true;
        } catch (error) {
            fill(message, error.kind === "failed" ? "Type the feed's full address (https://…)." : error.message);
            onEngineError(error);
            return false;
        }
    }

    async function refresh() {
        const request = ++asked;
        try {
            const stored = await getJson("/subscriptions");
            if (request !== asked) return;
            const feeds = Array.isArray(stored.feeds) ? stored.feeds : [];
            renderFeeds(feeds, new Map());
            if (!feeds.some((feed) => feed.enabled)) return fill(part("feed-items"));
            const fetched = await getJson("/feeds/items");
            if (request !== asked) return;
            const results = new Map((fetched.feeds ?? []).map((result) => [result.url, result]));
            renderFeeds(feeds, results);
            renderItems(Array.isArray(fetched.items) ? fetched.items : []);
        } catch (error) {
            if (request !== asked) return;
            fill(message, error.message);
            onEngineError(error);
        }
    }

    function renderFeeds(feeds, results) {
        part("feeds-none").hidden = feeds.length !== 0;
        fill(part("feed-list"), feeds.map((feed) => {
            const url = text(feed.url);
            const toggle = el("input", { type: "checkbox", checked: feed.enabled === true });
            toggle.addEventListener("change", () =>
                change(() => postJson("/subscriptions/feed", { url, enabled: toggle.checked })));
            const remove = el("button", { type: "button", class: "action" }, "Remove");
            remove.addEventListener("click", () =>
                change(() => deleteJson(`/subscriptions/feed?url=${encodeURIComponent(url)}`)));
            const result = results.get(url);
            return el("li", { class: "feed", "data-url": url },
                el("p", { class: "feed-name" }, text(feed.title) || text(result?.title) || url),
                el("p", { class: "feed-url" }, url),
                result ? el("p", { class: result.ok ? "feed-result" : "feed-result error-text" },
                    result.ok ? `${result.count} item(s)` : `Could not read this feed: ${text(result.error)}`) : null,
                el("div", { class: "feed-actions" },
                    el("label", { class: "feed-toggle" }, toggle, " Show its items"), remove));
        }));
    }

    function renderItems(items) {
        fill(part("feed-items"), items.map((item) => el("li", { class: "feed-item" },
            el("p", { class: "feed-item-source" }, `Unverified · ${text(item.feed_title) || "feed"}`),
            el("p", { class: "feed-item-title" }, text(item.title) || "(no title)"),
            item.published ? el("p", { class: "feed-item-date" }, text(item.published)) : null,
            item.summary ? el("p", { class: "feed-item-summary" }, text(item.summary)) : null,
            item.link ? el("p", { class: "feed-item-link" }, text(item.link)) : null)));
    }
}
