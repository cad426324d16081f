// Key phrases of a guide in another language, from the phrase bank: the switch above the guide
// reader, persisted as the "phrase_gloss" setting. The engine swaps the reviewed phrases it has
// seeded (drafts only when the person asks) and the page puts the answer back into the guide as
// text, each swapped phrase marked with its English. The original is one tap away.
import { getJson, postJson } from "./api.js";
import { el } from "./dom.js";

// The elements whose text goes to the engine; only the innermost of nested ones, so that no text
// is sent twice.
const BLOCKS = "h1,h2,h3,h4,h5,h6,p,li,dt,dd,th,td,caption,figcaption,blockquote,pre";
// Blocks travel joined by a blank line; the engine's phrases never hold one, so the answer splits
// back into the same blocks.
const BLOCK_SEPARATOR = "\n\n";

export function createPhraseGloss(bar) {
    const find = (selector) => bar.querySelector(selector);
    const toggle = find("#phrase-toggle");
    const toggleLabel = find("#phrase-toggle-label");
    const draftOption = find("#phrase-draft-option");
    const draft = find("#phrase-draft");
    const originalButton = find("#phrase-original");
    const disclaimer = find("#phrase-disclaimer");
    const message = find("#phrase-message");

    let language = "";
    let ready = Promise.resolve(false); // whether glossing is offered for the guide being opened
    let guide = null; // { document, parentId, parentDoc, restore (null while the original shows) }
    let generation = 0; // answers to an earlier request, guide or switch position are dropped

    toggle.addEventListener("change", () => {
        draftOption.hidden = !toggle.checked;
        if (toggle.checked) gloss();
        else showOriginal("");
        postJson("/settings", { phrase_gloss: toggle.checked }).catch((error) => {
            say(`Your choice could not be kept for next time: ${error.message}`);
        });
    });
    draft.addEventListener("change", () => {
        if (toggle.checked) gloss();
    });
    originalButton.addEventListener("click", () => {
        if (guide?.restore) showOriginal("The guide is shown as written, in English.");
        else gloss();
    });

    function say(text) {
        message.textContent = text;
    }

    // Puts the guide back as written; the switch stays where it is.
    function showOriginal(note) {
        generation++;
        guide?.restore?.();
        if (guide) guide.restore = null;
        disclaimer.hidden = true;
        originalButton.hidden = !toggle.checked || guide === null;
        originalButton.textContent = "Show key phrases";
        say(note);
    }

    async function gloss() {
        if (!guide) return;
        showOriginal("");
        const mine = ++generation;
        const blocks = textBlocks(guide.document);
        if (blocks.length === 0) return;
        say("Looking up key phrases…");
        let answer;
        try {
            answer = await postJson("/phrases/gloss", {
                text: blocks.map((block) => block.text).join(BLOCK_SEPARATOR),
                parent_id: guide.parentId,
                parent_doc: guide.parentDoc,
                target_lang: language,
                allow_draft: draft.checked,
            });
        } catch (error) {
            if (mine === generation) say(`Key phrases could not be shown: ${error.message}`);
            return;
        }
        if (mine !== generation || !guide) return;
        const restore = applyAnswer(guide.document, blocks, answer, language);
        if (restore === undefined) {
            say("No key phrases of this guide are in the phrase bank yet; it is shown as written.");
            return;
        }
        if (restore === null) {
            say("The key phrases could not be placed in this guide; it is shown as written.");
            return;
        }
        guide.restore = restore;
        disclaimer.textContent = String(answer.disclaimer ?? "");
        disclaimer.hidden = disclaimer.textContent === "";
        originalButton.hidden = false;
        originalButton.textContent = "Show original";
        const count = (Array.isArray(answer.applied) ? answer.applied : [])
            .reduce((sum, entry) => sum + (Number(entry.count) || 0), 0);
        say(answer.mode === "passage" ? `The whole guide is shown in ${languageName(language)} from the phrase bank.`
            : `${count} key ${count === 1 ? "phrase" : "phrases"} shown in ${languageName(language)}.`);
    }

    return {
        // The reader is opening a guide: asks the engine whether glossing is offered.
        opening() {
            guide = null;
            showOriginal("");
            ready = offer().catch(() => false);
        },
        // The guide has loaded: glossed at once when the person has glossing on.
        async loaded(document, { parentId, parentDoc }) {
            guide = { document, parentId, parentDoc, restore: null };
            originalButton.hidden = true;
            if (await ready && toggle.checked && guide?.document === document) gloss();
        },
        closed() {
            generation++;
            guide = null;
        },
    };

    // Shows the switch only when the phrase bank has reviewed phrases in some language; answers
    // whether it is shown.
    async function offer() {
        bar.hidden = true;
        const [status, settings] = await Promise.all([
            getJson("/phrases/status"), getJson("/settings").catch(() => ({})),
        ]);
        language = status.available === true ? chooseLanguage(status.languages, settings.lang) : "";
        if (!language) return false;
        toggleLabel.textContent = `Key phrases in ${languageName(language)}`;
        toggle.checked = status.gloss === true;
        draftOption.hidden = !toggle.checked;
        bar.hidden = false;
        return true;
    }
}

// The interface language when the phrase bank has reviewed phrases in it, else the language with
// the most; "" when there is none.
function chooseLanguage(languages, interfaceLang) {
    if (languages === null || typeof languages !== "object") return "";
    const offered = Object.entries(languages)
        .filter(([code, reviewed]) => code !== "en" && /^[a-z]{2,3}$/.test(code) && Number(reviewed) > 0)
        .sort((a, b) => Number(b[1]) - Number(a[1]));
    const preferred = offered.find(([code]) => code === interfaceLang);
    return (preferred ?? offered[0])?.[0] ?? "";
}

// The language's name in itself ("日本語" for "ja"), so that its readers recognise it.
function languageName(code) {
    try {
        return new Intl.DisplayNames([code], { type: "language" }).of(code) ?? code;
    } catch {
        return code;
    }
}

// The guide's innermost text blocks with their text, white space folded.
function textBlocks(document) {
    if (!document.body) return [];
    return [...document.body.querySelectorAll(BLOCKS)]
        .filter((block) => block.querySelector(BLOCKS) === null)
        .map((block) => ({ block, text: block.textContent.replace(/\s+/g, " ").trim() }))
        .filter(({ text }) => text !== "");
}

// Puts an answer into the guide. Answers a function that puts the original back; undefined when
// the answer changed nothing, null when it does not fit the blocks sent.
function applyAnswer(document, blocks, answer, language) {
    const text = typeof answer.text === "string" ? answer.text : "";
    const applied = Array.isArray(answer.applied) ? answer.applied : [];
    if (answer.mode === "passage") return replaceBody(document.body, text, language);
    if (answer.mode !== "phrase" || applied.length === 0) return undefined;
    const glossed = text.split(BLOCK_SEPARATOR);
    if (glossed.length !== blocks.length) return null;
    const phrases = applied
        .filter((entry) => typeof entry.target_text === "string" && entry.target_text !== "")
        .sort((a, b) => b.target_text.length - a.target_text.length);
    const originals = [];
    blocks.forEach(({ block, text: before }, i) => {
        if (glossed[i] === before) return;
        originals.push([block, [...block.childNodes]]);
        block.replaceChildren(...marked(glossed[i], phrases, language));
    });
    if (originals.length === 0) return undefined;
    return () => {
        for (const [block, children] of originals) block.replaceChildren(...children);
    };
}

// A whole-passage answer takes the place of the guide's body (the bank keeps it on one line).
function replaceBody(body, text, language) {
    if (!body || text.trim() === "") return undefined;
    const children = [...body.childNodes];
    body.replaceChildren(el("article", { class: "phrase-passage", lang: language }, el("p", {}, text)));
    return () => body.replaceChildren(...children);
}

// The text as nodes, each phrase from the bank in a <mark> whose title is its English; at every
// place the longest phrase that starts there wins.
function marked(text, phrases, language) {
    const nodes = [];
    let plain = "";
    for (let i = 0; i < text.length;) {
        const phrase = phrases.find((entry) => text.startsWith(entry.target_text, i));
        if (!phrase) {
            plain += text[i++];
            continue;
        }
        if (plain) nodes.push(plain);
        plain = "";
        const reviewed = phrase.status === "reviewed";
        const english = String(phrase.source_text ?? "");
        nodes.push(el("mark", {
            class: reviewed ? "phrase-gloss" : "phrase-gloss phrase-draft",
            lang: language, title: reviewed ? english : `${english} (unreviewed)`,
        }, phrase.target_text));
        i += phrase.target_text.length;
    }
    if (plain) nodes.push(plain);
    return nodes;
}
