// Writes the test photos: real PNG files, encoded here with node's zlib so the
// tests need no image tool. A photo may carry an EXIF block (PNG's eXIf chunk)
// with a capture time and camera, which the scanner reads like a camera's.

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * A little-endian TIFF block as EXIF carries it: IFD0 with Make, Model and a
 * pointer to the Exif sub-IFD, which holds DateTimeOriginal ("YYYY:MM:DD HH:MM:SS").
 */
export function exifBlock({ takenAt, make = 'Nimbrel Test', model = 'Fixture 1' }) {
  const ascii = (text) => Buffer.from(`${text}\0`, 'latin1');
  const makeBytes = ascii(make);
  const modelBytes = ascii(model);
  const dateBytes = ascii(takenAt);
  const ifd0Entries = 3;
  const ifd0Size = 2 + ifd0Entries * 12 + 4;
  const exifIfdOffset = 8 + ifd0Size;
  const exifIfdSize = 2 + 12 + 4;
  let dataOffset = exifIfdOffset + exifIfdSize;
  const out = Buffer.alloc(dataOffset + makeBytes.length + modelBytes.length + dateBytes.length);
  out.write('II', 0, 'latin1');
  out.writeUInt16LE(42, 2);
  out.writeUInt32LE(8, 4);

  const entry = (at, tag, type, count, value) => {
    out.writeUInt16LE(tag, at);
    out.writeUInt16LE(type, at + 2);
    out.writeUInt32LE(count, at + 4);
    out.writeUInt32LE(value, at + 8);
  };
  const place = (bytes) => {
    const at = dataOffset;
    bytes.copy(out, at);
    dataOffset += bytes.length;
    return at;
  };
  const ASCII = 2;
  const LONG = 4;
  // Entries of a directory stand in ascending tag order.
  out.writeUInt16LE(ifd0Entries, 8);
  entry(10, 0x010f, ASCII, makeBytes.length, place(makeBytes));
  entry(22, 0x0110, ASCII, modelBytes.length, place(modelBytes));
  entry(34, 0x8769, LONG, 1, exifIfdOffset);
  out.writeUInt32LE(0, 46);
  out.writeUInt16LE(1, exifIfdOffset);
  entry(exifIfdOffset + 2, 0x9003, ASCII, dateBytes.length, place(dateBytes));
  out.writeUInt32LE(0, exifIfdOffset + 14);
  return out;
}

/** Encodes 8-bit RGB pixels (row after row) as a PNG file's bytes. */
export function encodePng(width, height, rgb, { exif } = {}) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // colour type: RGB
  const stride = width * 3;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (stride + 1)] = 0; // no filter
    rgb.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    exif ? chunk('eXIf', exif) : Buffer.alloc(0),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * Pixels of a picture that differs from every other seed in its coarse
 * structure (a few random low-frequency waves per channel), so that the
 * perceptual hashes of two seeds differ while one seed always gives the same.
 */
export function picture(seed, width = 96, height = 72) {
  const random = prng(seed);
  const waves = [0, 1, 2].map(() =>
    Array.from({ length: 3 }, () => ({ fx: 0.5 + random() * 3, fy: 0.5 + random() * 3, phase: random() * Math.PI * 2, amp: 40 + random() * 60 })),
  );
  const base = [0, 1, 2].map(() => 60 + random() * 120);
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      for (let c = 0; c < 3; c += 1) {
        let v = base[c];
        for (const w of waves[c]) v += w.amp * Math.cos((w.fx * Math.PI * x) / width + (w.fy * Math.PI * y) / height + w.phase);
        rgb[(y * width + x) * 3 + c] = Math.max(0, Math.min(255, Math.round(v)));
      }
    }
  }
  return rgb;
}

/** Writes one photo; `takenAt` is a "YYYY:MM:DD HH:MM:SS" EXIF time or absent. */
export function writePhoto(file, { seed, takenAt, width = 96, height = 72 }) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const exif = takenAt ? exifBlock({ takenAt }) : undefined;
  fs.writeFileSync(file, encodePng(width, height, picture(seed, width, height), { exif }));
  return file;
}
