// The application's pictures, drawn here so that the build needs no binary
// sources: PNG images of the logo and the four-size ICO file.
import zlib from "node:zlib";

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Coverage of a pixel by a ring (inner..outer radius), sampled 4x4.
function coverage(x, y, cx, cy, inner, outer) {
  let hit = 0;
  for (let i = 0; i < 4; i++) {
    for (let j = 0; j < 4; j++) {
      const dx = x + (i + 0.5) / 4 - cx;
      const dy = y + (j + 0.5) / 4 - cy;
      const d = Math.sqrt(dx * dx + dy * dy);
      if (d >= inner && d <= outer) hit++;
    }
  }
  return hit / 16;
}

// An orange disc holding a white ring and a white centre: two sides kept in step.
export function logoPng(size) {
  const c = size / 2;
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const disc = coverage(x, y, c, c, 0, c);
      const white = coverage(x, y, c, c, c * 0.5, c * 0.68) + coverage(x, y, c, c, 0, c * 0.22);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      const w = Math.min(1, white);
      raw[o] = Math.round(0xee * (1 - w) + 255 * w);
      raw[o + 1] = Math.round(0x79 * (1 - w) + 255 * w);
      raw[o + 2] = Math.round(0x6e * (1 - w) + 255 * w);
      raw[o + 3] = Math.round(255 * disc);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An ICO file whose entries are PNG images of the given sizes.
export function faviconIco(sizes) {
  const images = sizes.map((s) => logoPng(s));
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  const dir = Buffer.alloc(16 * images.length);
  let offset = 6 + dir.length;
  images.forEach((img, i) => {
    const s = sizes[i];
    dir[i * 16] = s >= 256 ? 0 : s;
    dir[i * 16 + 1] = s >= 256 ? 0 : s;
    dir.writeUInt16LE(1, i * 16 + 4); // planes
    dir.writeUInt16LE(32, i * 16 + 6); // bits per pixel
    dir.writeUInt32LE(img.length, i * 16 + 8);
    dir.writeUInt32LE(offset, i * 16 + 12);
    offset += img.length;
  });
  return Buffer.concat([header, dir, ...images]);
}
