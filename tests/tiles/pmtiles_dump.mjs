// Reads a PMTiles archive with the npm `pmtiles` package, an implementation independent of ours,
// and writes what it finds as JSON, so the tests can compare our reader and writer against it.
//
//   node pmtiles_dump.mjs archive.pmtiles out.json
//
// Every tile of the archive's zoom range inside its bounds (plus one tile of margin) is asked
// for; the output lists those that exist: {"header", "metadata", "tiles": [[z, x, y, hex]]}.
import { PMTiles } from "pmtiles";
import { readFileSync, writeFileSync } from "node:fs";

const [archivePath, outPath] = process.argv.slice(2);
const file = readFileSync(archivePath);
const source = {
  getKey: () => archivePath,
  getBytes: async (offset, length) => ({
    data: file.buffer.slice(file.byteOffset + offset, file.byteOffset + offset + length),
  }),
};
// Tiles are compared as stored, so this instance hands tile bytes back without inflating them;
// directories are still inflated by the package's own cache.
const archive = new PMTiles(source, undefined, async (data) => data);
const header = await archive.getHeader();

const tileX = (lon, n) => Math.floor(((lon + 180) / 360) * n);
const tileY = (lat, n) => {
  const r = (lat * Math.PI) / 180;
  return Math.floor(((1 - Math.asinh(Math.tan(r)) / Math.PI) / 2) * n);
};
const clamp = (v, n) => Math.min(Math.max(v, 0), n - 1);

const tiles = [];
for (let z = header.minZoom; z <= header.maxZoom; z++) {
  const n = 2 ** z;
  const x0 = clamp(tileX(header.minLon, n) - 1, n), x1 = clamp(tileX(header.maxLon, n) + 1, n);
  const y0 = clamp(tileY(header.maxLat, n) - 1, n), y1 = clamp(tileY(header.minLat, n) + 1, n);
  for (let x = x0; x <= x1; x++) {
    for (let y = y0; y <= y1; y++) {
      const tile = await archive.getZxy(z, x, y);
      if (tile) tiles.push([z, x, y, Buffer.from(tile.data).toString("hex")]);
    }
  }
}
const metadata = await new PMTiles(source).getMetadata();
writeFileSync(outPath, JSON.stringify({ header, metadata, tiles }));
