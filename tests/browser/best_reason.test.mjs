// The duplicates view's explanation of the kept copy, against the service's keep rule:
// most pixels first; among copies of one pixel count the larger file, then the quality
// score; when all copies share one pixel count, the quality score alone; the copy
// catalogued first among equals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bestReason, ruleKeeps } from '../../web/library.js';

const photo = (id, width, height, fileSize, quality, kept = 0) => ({
  id,
  filename: `p${id}.jpg`,
  width,
  height,
  file_size: fileSize,
  quality_score: quality,
  is_best_in_group: kept,
});

// [what, members (id, width, height, bytes, quality), the id the rule keeps, the reason given]
const CASES = [
  ['more pixels beat a higher score and a larger file', [[1, 2000, 1500, 900000, 0.9], [2, 4000, 3000, 500000, 0.2]], 2, /^Kept because it has the most pixels: 4000 × 3000, against 2000 × 1500/],
  ['one pixel count: the score decides, the file size does not', [[1, 800, 600, 90000, 0.4], [2, 800, 600, 40000, 0.7]], 2, /quality score decides: 0\.7 against 0\.4/],
  ['of the largest copies the larger file, whatever its score', [[1, 640, 480, 10000, 0.9], [2, 1600, 1200, 200000, 0.8], [3, 1600, 1200, 300000, 0.1]], 3, /shares the most pixels \(1600 × 1200\) with 1 other copy and is kept as the larger file/],
  ['largest copies of one file size: the score', [[1, 640, 480, 10000, 0.9], [2, 1600, 1200, 200000, 0.3], [3, 1600, 1200, 200000, 0.6]], 3, /same file size; it is kept for its higher quality score: 0\.6 against 0\.3/],
  ['largest copies equal in everything: the one catalogued first', [[7, 1600, 1200, 200000, 0.5], [4, 1600, 1200, 200000, 0.5], [9, 100, 100, 100, 0.9]], 4, /same file size and quality score, so the one catalogued first is kept\.$/],
  ['one pixel count, equal scores: the one catalogued first', [[5, 800, 600, 1, 0.5], [3, 800, 600, 2, 0.5]], 3, /score the same \(0\.5\), so the one catalogued first is kept\.$/],
  ['not analysed: the one catalogued first, and how to choose by quality', [[2, 800, 600, 5, null], [1, 800, 600, 9, null]], 1, /not analysed yet.*catalogued first is kept\. Run “Analyse scenes”/],
  ['an unknown size counts as no pixels', [[1, null, null, 900000, 0.9], [2, 10, 10, 10, 0]], 2, /most pixels: 10 × 10, against an unknown size/],
  ['all sizes unknown: the score decides', [[1, null, 600, 5, 0.1], [2, 800, null, 5, 0.2]], 2, /pixel sizes are unknown, so the quality score decides: 0\.2 against 0\.1/],
  ['a not analysed copy counts as score 0', [[1, 800, 600, 5, null], [2, 800, 600, 5, 0.01]], 2, /0\.01 against 0/],
  ['larger files that round alike are told apart by bytes', [[1, 800, 600, 1048576, 0.9], [2, 800, 600, 1048577, 0.1], [3, 10, 10, 1, 1]], 2, /1,048,577 bytes against 1,048,576\./],
];

for (const [what, members, keeps, reason] of CASES) {
  test(what, () => {
    const photos = members.map(([id, w, h, bytes, q]) => photo(id, w, h, bytes, q, id === keeps ? 1 : 0));
    assert.equal(ruleKeeps(photos).best.id, keeps);
    assert.match(bestReason(photos), reason);
  });
}

test('a copy kept by hand against the rule is said to be chosen by hand, naming the rule’s pick', () => {
  const photos = [photo(1, 4000, 3000, 5, 0.1), photo(2, 2000, 1500, 5, 0.9, 1)];
  assert.match(bestReason(photos), /^Chosen by hand: “p2\.jpg” is kept, where the usual rule .* would keep “p1\.jpg”\.$/);
});

test('a group with no copy marked asks for a choice', () => {
  assert.match(bestReason([photo(1, 8, 8, 5, 0.1), photo(2, 8, 8, 5, 0.2)]), /No photo of this group is marked to keep/);
});
