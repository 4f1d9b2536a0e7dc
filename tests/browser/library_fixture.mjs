// The photo folder that the page tests scan: a few dated trips, one small
// day out, undated photos and one exact copy, so that every view has content.

import path from 'node:path';
import { writePhoto } from './images.mjs';

// [file, seed, EXIF capture time or null]
export const LIBRARY = [
  ['summer/beach_01.png', 101, '2023:07:15 09:10:00'],
  ['summer/beach_02.png', 102, '2023:07:15 09:40:00'],
  ['summer/beach_03.png', 103, '2023:07:15 10:05:00'],
  ['summer/beach_04.png', 104, '2023:07:15 11:30:00'],
  ['summer/beach_05.png', 105, '2023:07:15 12:45:00'],
  ['summer/beach_06.png', 106, '2023:07:15 14:20:00'],
  // The same picture as beach_01 under another name: one duplicate group.
  ['summer/copies/beach_01_copy.png', 101, '2023:07:15 09:10:00'],
  ['winter/eve_01.png', 201, '2023:12:24 17:00:00'],
  ['winter/eve_02.png', 202, '2023:12:24 17:30:00'],
  ['winter/eve_03.png', 203, '2023:12:24 18:15:00'],
  ['winter/eve_04.png', 204, '2023:12:24 19:00:00'],
  ['winter/eve_05.png', 205, '2023:12:24 20:40:00'],
  ['snow_01.png', 301, '2024:02:03 11:00:00'],
  ['snow_02.png', 302, '2024:02:03 11:20:00'],
  ['loose/old_scan_1.png', 401, null],
  ['loose/old_scan_2.png', 402, null],
  ['loose/old_scan_3.png', 403, null],
];

export function writeLibrary(root) {
  for (const [file, seed, takenAt] of LIBRARY) writePhoto(path.join(root, file), { seed, takenAt });
  return LIBRARY.length;
}

/** Many small undated photos, enough that copying them takes a while. */
export function writeBulk(root, count) {
  for (let i = 0; i < count; i += 1) {
    writePhoto(path.join(root, `bulk_${String(i).padStart(4, '0')}.png`), { seed: 10_000 + i, width: 32, height: 24 });
  }
  return count;
}
