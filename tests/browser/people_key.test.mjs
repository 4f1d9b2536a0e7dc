// The page reads a people entry's source path out of its plan key as the service does
// (src/organizer/people_key.cpp): the same table of keys is in
// tests/unit/organizer/people_key_test.cpp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sourceOf } from '../../web/organise.js';

// [what, key, source]
const CASES = [
  ['a main entry is its own source', '/p/a__b.jpg', '/p/a__b.jpg'],
  ['a plain name', '__people__Ana__/p/a.jpg', '/p/a.jpg'],
  ['a path holding "__"', '__people__Ana__/p/x__y.jpg', '/p/x__y.jpg'],
  ['a path holding "__/"', '__people__Ana__/p/x__/y.jpg', '/p/x__/y.jpg'],
  ['a name holding "__/", escaped', '__people__AC%5F%5F/DC__/p/a.jpg', '/p/a.jpg'],
  ['a name ending in "_", escaped', '__people__Ana%5F__/p/a.jpg', '/p/a.jpg'],
  ['no path at all', '__people__Ana', 'Ana'],
];

for (const [what, key, source] of CASES) {
  test(what, () => assert.equal(sourceOf(key), source));
}
