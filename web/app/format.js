// Words and numbers as the page shows them: kind names, distances, phone links, sources.

export const KINDS = {
    hospital: { one: "Hospital", many: "Hospitals", none: "No hospitals in the offline directory" },
    shelter: { one: "Shelter", many: "Shelters", none: "No shelters in the offline directory" },
    veterinary: {
        one: "Veterinary clinic",
        many: "Veterinary clinics",
        none: "No veterinary clinics in the offline directory",
    },
    mental_health_provider: {
        one: "Mental-health provider",
        many: "Mental-health providers",
        none: "No mental-health providers in the offline directory",
    },
    emergency_resource: {
        one: "Emergency resource",
        many: "Emergency numbers and services",
        none: "No emergency resources in the offline directory",
    },
    survival_resource: {
        one: "Survival resource",
        many: "Survival and preparedness",
        none: "No survival resources in the offline directory",
    },
    guidance: { one: "First-aid guide", many: "First-aid guides", none: "No first-aid guides found" },
    knowledge_doc: { one: "Document", many: "Documents", none: "No documents found" },
};

export function kindName(kind) {
    return KINDS[kind]?.one ?? "Resource";
}

export function kindPlural(kind) {
    return KINDS[kind]?.many ?? "Other results";
}

export function emptyText(kind) {
    return KINDS[kind]?.none ?? "Nothing matched in the offline directory";
}

const SOURCES = {
    cms_hifld: "CMS Hospital General Information and HIFLD Hospitals",
    calvadi_resources: "Calvadi's verified emergency numbers and resources",
    calvadi_guidance: "Calvadi's first-aid and disaster library",
};

export function sourceName(source) {
    return SOURCES[source] ?? source;
}

export function text(value) {
    if (value === null || value === undefined) return "";
    return typeof value === "string" ? value.trim() : String(value);
}

function number(value) {
    const n = typeof value === "number" ? value : Number.parseFloat(value);
    return Number.isFinite(n) ? n : null;
}

function km(value) {
    return `${value.toFixed(1)} km`;
}

// Distance for a result: "1.2 km"; for a position estimated from the city or county centre the
// upper bound, "up to 2.5 km", with approximate set.
export function distance(record) {
    const exact = number(record.distance_km);
    if (exact === null) return null;
    const bound = number(record.distance_max_km);
    if (bound !== null) return { text: `up to ${km(bound)}`, approximate: true };
    return { text: km(exact), approximate: false };
}

export function isEstimatedPosition(record) {
    return record.geo_precision === "city" || record.geo_precision === "county" ||
        number(record.distance_max_km) !== null;
}

// "tel:" target for a phone number as written in the record, or null when it holds no digits.
export function phoneHref(phone) {
    const dialable = text(phone).replace(/[^0-9+]/g, "");
    return /[0-9]/.test(dialable) ? `tel:${dialable}` : null;
}

// Only web addresses are linked; anything else in a website field stays plain text.
export function websiteHref(website) {
    const value = text(website);
    if (value === "") return null;
    try {
        const url = new URL(/^[a-z][a-z0-9+.-]*:/i.test(value) ? value : `https://${value}`);
        return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
    } catch {
        return null;
    }
}

// "LEVEL I ADULT, LEVEL II PEDIATRIC" reads as "Level I Adult, Level II Pediatric".
export function traumaLevel(value) {
    return text(value).toLowerCase().replace(/\b([a-z])([a-z]*)/g, (word, first, rest) =>
        /^(i|ii|iii|iv|v)$/.test(word) ? word.toUpperCase() : first.toUpperCase() + rest);
}

export function address(record) {
    const parts = [text(record.address), text(record.city), text(record.state)].filter(Boolean);
    const country = text(record.country);
    if (country !== "" && country !== "USA" && country !== "US") parts.push(country);
    return parts.join(", ");
}

export function listText(value) {
    if (Array.isArray(value)) return value.map(text).filter(Boolean).join(", ");
    return text(value);
}

export function quoted(value) {
    return `“${text(value)}”`;
}
