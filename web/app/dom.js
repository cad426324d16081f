// DOM building for the page. Everything the engine sends (corpus text above all) goes into the
// page as text nodes and attribute values, never as markup.

// el("a", { class: "link", href: "tel:911" }, "Call 911") builds <a class="link" href=...>.
// Attribute values of null, undefined or false are left out; children that are null are skipped.
export function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === null || value === undefined || value === false) continue;
        node.setAttribute(name, value === true ? "" : String(value));
    }
    append(node, children);
    return node;
}

function append(node, children) {
    for (const child of children) {
        if (child === null || child === undefined || child === false) continue;
        if (Array.isArray(child)) append(node, child);
        else node.append(child instanceof Node ? child : String(child));
    }
}

// Replaces all of a node's children.
export function fill(node, ...children) {
    node.replaceChildren();
    append(node, children);
    return node;
}

// Smooth scrolling, unless the person has asked their system for less motion.
export function scrollMotion() {
    return matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth";
}
