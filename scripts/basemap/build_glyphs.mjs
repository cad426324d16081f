// Renders the map's label glyphs: signed-distance-field ranges in the protobuf form MapLibre loads
// from `{fontstack}/{range}.pbf`, drawn from one font file by fontnik.
//
//   node scripts/basemap/build_glyphs.mjs FONT.ttf OUT_DIR RANGE_START...
//
// Each RANGE_START (a multiple of 256) writes OUT_DIR/<start>-<start+255>.pbf. Town, county, state
// and country names are Latin-1, so the first range holds them all; the second holds the rest of
// Latin Extended for names added later.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import fontnik from "fontnik";

const RANGE_SIZE = 256;

const [fontPath, outDir, ...starts] = process.argv.slice(2);
if (!fontPath || !outDir || starts.length === 0) {
    console.error("usage: build_glyphs.mjs FONT.ttf OUT_DIR RANGE_START...");
    process.exit(2);
}

const font = readFileSync(fontPath);
const range = promisify(fontnik.range);
mkdirSync(outDir, { recursive: true });
for (const text of starts) {
    const start = Number(text);
    if (!Number.isInteger(start) || start < 0 || start % RANGE_SIZE !== 0) {
        console.error(`not a range start: ${text}`);
        process.exit(2);
    }
    const end = start + RANGE_SIZE - 1;
    const pbf = await range({ font, start, end });
    // Written aside and moved into place, so the server never hands out half a file.
    const file = path.join(outDir, `${start}-${end}.pbf`);
    writeFileSync(`${file}.part`, pbf);
    renameSync(`${file}.part`, file);
}
