// Feeds the person added themselves (news, health notices): unverified, so kept apart from the
// official alerts and never styled like one. Their items are plain text: titles, summaries and
// links are shown as words, never as markup or as links a click would follow.
//
// The list of feeds is read from the engine every 15 s, but the feeds themselves are fetched
// from their publishers only when the person asks: when the page opens, after a change, or with
// the "read again" button. An open page must not become an unattended stream of requests.
import { deleteJson, getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { text } from "./format.js";

const REFRESH_MS = 15_000;

export function createFeedsPanel({ panel, onEngineError }) {
    const part = (id) => panel.querySelector(`#${id}`);
    const message = part("feed-message");
    // The latest list of feeds, and the feeds' results of the last reading, kept for the list's
    // redraws in between. A list request and a reading each drop their answer when a newer one
    // of their own kind was sent meanwhile; a poll of the list never cancels a reading.
    let feeds = [];
    let results = new Map();
    let listing = 0;
    let reading = 0;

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

    part("feed-read").addEventListener("click", () => refresh({ read: true }));
    refresh({ read: true });
    setInterval(() => refresh({ read: false }), REFRESH_MS);

    // Runs one change; true when the engine took it. The refresh after it is not waited for:
    // reading the feeds can take seconds, and the form is free again at once.
    async function change(send) {
        try {
            const answer = await send();
            fill(message, answer.ok ? "" : `Not changed: ${text(answer.error)}.`);
            refresh({ read: true });
            return answer.ok === true;
        } catch (error) {
            fill(message, error.kind === "failed" ? "Type the feed's full address (https://…)." : error.message);
            onEngineError(error);
            return false;
        }
    }

    async function refresh({ read }) {
        const listRequest = ++listing;
        const readRequest = read ? ++reading : 0;
        try {
            const stored = await getJson("/subscriptions");
            if (listRequest === listing) {
                feeds = Array.isArray(stored.feeds) ? stored.feeds : [];
                part("feed-read").hidden = !feeds.some((feed) => feed.enabled);
                renderFeeds(feeds, results);
            }
            if (!read) return;
            if (!feeds.some((feed) => feed.enabled)) {
                results = new Map();
                return fill(part("feed-items"));
            }
            const fetched = await getJson("/feeds/items");
            if (readRequest !== reading) return;
            results = new Map((fetched.feeds ?? []).map((result) => [result.url, result]));
            renderFeeds(feeds, results);
            renderItems(Array.isArray(fetched.items) ? fetched.items : []);
        } catch (error) {
            if (listRequest !== listing && readRequest !== reading) return;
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
