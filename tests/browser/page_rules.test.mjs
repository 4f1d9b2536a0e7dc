// The page's small rules that decide what it says, run in node: how many search
// results count as matches, what a card says about a job that runs or ran, and how
// the similar-photo list counts its groups, and how the plan's preview and the end of an
// execution speak of the files that travel with a photo.

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { relevantCount, RELEVANCE_MARGIN } from '../../web/search.js';
import { cardStatus, lastRunText } from '../../web/status.js';
import { describeGroups } from '../../web/similar.js';
import { buildTree, describeExecution } from '../../web/organise.js';

const hits = (...scores) => scores.map((score, i) => ({ id: i + 1, score }));

test('search results far below the best one are not counted as matches', () => {
  const cases = [
    { scores: [], expected: 0 },
    // Everything close to the best: all match.
    { scores: [0.31, 0.3, 0.29, 0.28], expected: 4 },
    // A clear drop: only the ones above it.
    { scores: [0.32, 0.31, 0.2, 0.19, 0.02, -0.0], expected: 2 },
    // Exactly at the margin still counts; just past it does not.
    { scores: [0.3, 0.3 - RELEVANCE_MARGIN, 0.3 - RELEVANCE_MARGIN - 0.001], expected: 2 },
    // A lone best match is always shown.
    { scores: [0.5, 0.1], expected: 1 },
  ];
  for (const c of cases) assert.equal(relevantCount(hits(...c.scores)), c.expected, c.scores.join());
});

test('a card says "running" only while its kind of job runs and this page does not run it', () => {
  const st = {
    photos: 3,
    analysed: 1,
    running: { analysis: true, scan: false },
    last_runs: {},
    now: '2026-12-15T12:00:00',
  };
  assert.match(cardStatus('analyse', st), /running now in another window$/);
  assert.doesNotMatch(cardStatus('analyse', st, { runningHere: true }), /running/);
  assert.doesNotMatch(cardStatus('analyse', { ...st, running: { analysis: false } }), /running/);
  assert.doesNotMatch(cardStatus('scan', st), /running/);
  assert.equal(cardStatus('undo', { ...st, running: { undo: true } }), 'Running now in another window');
});

test('a card says how and when its job last ended', () => {
  const st = (event) => ({
    now: '2026-12-15T12:00:00',
    last_runs: { faces: { event, finished_at: '2026-12-15T11:55:00' }, analysis: null },
  });
  const cases = [
    [{ status: 'done' }, 'Finished 5 min ago.'],
    [{ status: 'error', message: 'x' }, 'Ended with an error 5 min ago.'],
    [{ status: 'stopped' }, /^Stopped before the end .* 5 min ago\.$/],
  ];
  for (const [event, expected] of cases) {
    const text = lastRunText('faces', st(event));
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected);
  }
  assert.equal(lastRunText('analyse', st({ status: 'done' })), '');
});

test('the similar-photo list counts the groups it shows, and says when there are more', () => {
  assert.equal(describeGroups(7, false, 6), '7 groups of very alike photos, largest first.');
  assert.equal(describeGroups(20, true, 0), 'The 20 largest groups of identical photos; more below.');
  assert.equal(describeGroups(1, false, 3), '1 group of nearly identical photos, largest first.');
  assert.match(describeGroups(0, false, 6), /^No similar photos/);
});

test('companions show with their photo, not as people copies, and the end counts them', () => {
  // As plan generation sends them: a Live Photo's still, its video as a companion, and a
  // people copy of the still.
  const plan = {
    '/lib/IMG_1.HEIC': '/out/2024/Trip/IMG_1.HEIC',
    '__with__/lib/IMG%5F1.HEIC__/lib/IMG_1.MOV': '/out/2024/Trip/IMG_1.MOV',
    '__people__Ana__/lib/IMG_1.HEIC': '/out/People/Ana/IMG_1.HEIC',
  };
  const sources = {
    '__with__/lib/IMG%5F1.HEIC__/lib/IMG_1.MOV': '/lib/IMG_1.MOV',
    '__people__Ana__/lib/IMG_1.HEIC': '/lib/IMG_1.HEIC',
  };
  const companionOf = { '__with__/lib/IMG%5F1.HEIC__/lib/IMG_1.MOV': '/lib/IMG_1.HEIC' };
  const tree = buildTree(plan, '/out', sources, companionOf);
  const trip = tree.folders.get('2024').folders.get('Trip');
  assert.deepEqual(trip.files, [
    { name: 'IMG_1.HEIC', source: '/lib/IMG_1.HEIC', people: false, withPhoto: undefined },
    { name: 'IMG_1.MOV', source: '/lib/IMG_1.MOV', people: false, withPhoto: '/lib/IMG_1.HEIC' },
  ]);
  const ana = tree.folders.get('People').folders.get('Ana');
  assert.equal(ana.files[0].people, true);

  const end = { status: 'done', total: 3, done: 3, errors: 0, error_list: [] };
  assert.equal(describeExecution(end), 'Finished: 3 of 3 files done, 0 errors.');
  assert.equal(
    describeExecution({ ...end, companions_placed: 2 }),
    'Finished: 3 of 3 files done, 0 errors. 2 companion files (Live Photo videos, RAW files, sidecars) placed with their photos.',
  );
  assert.match(
    describeExecution({ ...end, companions_placed: 1 }),
    /1 companion file .* with its photo\.$/,
  );
});
