// The People view's corrections, driven in Debian's chromium against the real service: a
// catalogue with faces of known embeddings (written with the sqlite3 command, then clustered
// by the service itself), edited through the page, and each edit checked through the
// service's own routes.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { settings, startService, startBrowser, makeWorkDir, readStream } from './harness.mjs';
import { writePhoto } from './images.mjs';

const STEP_TIMEOUT = 30_000;

let config;
let work;
let service;
let context;
let page;
const pageErrors = [];

before(async () => {
  config = settings();
  work = makeWorkDir();
  service = await startService({ bin: config.bin, frontendDir: config.frontendDir, workDir: work });
  context = await startBrowser({ browser: config.browser, workDir: work });
  page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await context?.close();
  await service?.stop();
  if (work && !process.env.NIMBREL_KEEP_WORK) fs.rmSync(work, { recursive: true, force: true });
  assert.deepEqual(pageErrors, []);
});

const api = (p) => `${service.base}${p}`;
const getJson = async (p) => (await fetch(api(p))).json();
const sql = (text) => execFileSync('sqlite3', [service.db, text], { encoding: 'utf8' }).trim();
const shot = (name) => page.screenshot({ path: path.join(config.screenshots, `${name}.png`), fullPage: true });

// Faces at these angles (degrees) in a plane: 60 degrees apart or less is one person.
// Person A: 0, 10, 20 (the face at 20 the least confident); B: 120, 125; two faces far
// from both (cosine distance 0.55 and more), near each other for the review (0.55).
const FACES = [
  ['a', [1, 0, 0], 0.9],
  ['a', [Math.cos(0.1745), Math.sin(0.1745), 0], 0.8],
  ['a', [Math.cos(0.349), Math.sin(0.349), 0], 0.5],
  ['b', [Math.cos(2.094), Math.sin(2.094), 0], 0.9],
  ['b', [Math.cos(2.182), Math.sin(2.182), 0], 0.9],
  ['n', [0, 0, 1], 0.9],
  ['n', [0.4465, -0.7733, 0.45], 0.9],
];

/** A catalogue of FACES, each on a photo of its own, clustered by the service. */
async function seed() {
  sql('DELETE FROM people_undo; DELETE FROM face_rejections; DELETE FROM face_embeddings; DELETE FROM faces; DELETE FROM people; DELETE FROM photos;');
  const ids = { a: [], b: [], n: [] };
  FACES.forEach(([who, vector, confidence], i) => {
    const file = writePhoto(path.join(work, 'library', `face_${i}.png`), { seed: 500 + i });
    const day = String(i + 1).padStart(2, '0');
    const id = sql(
      `INSERT INTO photos (path, filename, taken_at, processed_at) VALUES ('${file}', 'face_${i}.png', '2024-03-${day}T10:00:00', datetime('now'));` +
        `INSERT INTO faces (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, confidence) VALUES (last_insert_rowid(), 20, 10, 40, 40, ${confidence});` +
        `INSERT INTO face_embeddings (face_id, embedding) VALUES (last_insert_rowid(), '${JSON.stringify(vector)}');` +
        'SELECT last_insert_rowid();',
    );
    ids[who].push(Number(id));
  });
  const done = (await readStream(api('/api/faces/cluster'))).events.at(-1);
  assert.equal(done.people, 2);
  const personOf = (face) => Number(sql(`SELECT person_id FROM faces WHERE id = ${face}`));
  return { faces: ids, a: personOf(ids.a[0]), b: personOf(ids.b[0]) };
}

const personOf = (face) => sql(`SELECT IFNULL(person_id, 'none') FROM faces WHERE id = ${face}`);
const details = async (id) => (await getJson('/api/people/details')).find((p) => p.id === id);

async function openPeople() {
  // A fresh page: the same address again would keep the last test's view of people that
  // the new catalogue no longer has.
  await page.goto('about:blank');
  await page.goto(api('/#people'));
  await page.waitForSelector('#view-people:not([hidden]) .people-grid');
}

async function openPerson(name) {
  await openPeople();
  await page.getByRole('button', { name: `Open ${name}`, exact: true }).click();
  await page.waitForSelector('.face-grid .face-tile');
}

async function undoFromToast() {
  const undo = page.locator('#toast .people-edit .undo').last();
  await undo.click();
  await page.locator('#toast', { hasText: 'Undone' }).waitFor();
}

let state;
beforeEach(async () => {
  state = await seed();
});

test('selecting two people and merging them makes one; Undo in the toast splits them again', async () => {
  await openPeople();
  await page.getByRole('checkbox', { name: 'Select Person 1' }).check();
  await page.getByRole('checkbox', { name: 'Select Person 2' }).check();
  await page.getByLabel('Keep the name of').selectOption({ label: 'Person 1' });
  await page.getByRole('button', { name: 'Merge selected' }).click();
  await page.locator('#toast', { hasText: 'Merged 2 people.' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.people-grid > li').length === 1);
  assert.equal((await details(state.a)).face_count, 5);
  assert.equal(await details(state.b), undefined);
  await shot('people-merged');

  await undoFromToast();
  await page.waitForFunction(() => document.querySelectorAll('.people-grid > li').length === 2);
  assert.equal((await details(state.a)).face_count, 3);
  assert.equal((await details(state.b)).face_count, 2);
  assert.equal(personOf(state.faces.b[0]), String(state.b));
});

test('faces move to another person or a new one from the person page', async () => {
  await openPerson('Person 1');
  await page.locator(`.face-tile[data-face-id="${state.faces.a[2]}"]`).click();
  await page.getByLabel('Move to person').selectOption({ label: 'Person 2' });
  await page.getByRole('button', { name: 'Move', exact: true }).click();
  await page.locator('#toast', { hasText: 'Moved 1 face' }).waitFor();
  assert.equal(personOf(state.faces.a[2]), String(state.b));

  await page.locator(`.face-tile[data-face-id="${state.faces.a[1]}"]`).click();
  await page.getByLabel('New person’s name').fill('Zoe');
  await page.getByRole('button', { name: 'New person', exact: true }).click();
  await page.locator('#toast', { hasText: 'to Zoe' }).waitFor();
  const zoe = (await getJson('/api/people/details')).find((p) => p.name === 'Zoe');
  assert.equal(personOf(state.faces.a[1]), String(zoe.id));
  assert.equal(await page.locator('.face-grid .face-tile').count(), 1);

  // A re-clustering keeps both moves.
  await readStream(api('/api/faces/cluster'));
  assert.equal(personOf(state.faces.a[2]), String(state.b));
  assert.equal(personOf(state.faces.a[1]), String(zoe.id));
});

test('“Not this person” takes a face away for good', async () => {
  await openPerson('Person 1');
  await page.locator(`.face-tile[data-face-id="${state.faces.a[0]}"]`).click();
  await page.getByRole('button', { name: 'Not this person' }).click();
  await page.locator('#toast', { hasText: 'Took 1 face away' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.face-grid .face-tile').length === 2);
  assert.equal(personOf(state.faces.a[0]), 'none');
  await readStream(api('/api/faces/cluster'));
  assert.equal(personOf(state.faces.a[0]), 'none');
});

test('hiding a person takes them off the list until “Show hidden people” is ticked', async () => {
  await openPerson('Person 2');
  await page.getByRole('button', { name: 'Hide this person' }).click();
  await page.locator('#toast', { hasText: 'Hid Person 2' }).waitFor();
  assert.equal((await details(state.b)).hidden, true);
  await page.getByRole('button', { name: '← All people' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.people-grid > li').length === 1);
  await page.getByLabel('Show hidden people').check();
  await page.waitForFunction(() => document.querySelectorAll('.people-grid > li').length === 2);
  assert.equal(await page.locator('.people-grid .hidden-person').count(), 1);
  await readStream(api('/api/faces/cluster'));
  assert.equal((await details(state.b)).hidden, true);
});

test('a face set as cover becomes the person’s thumbnail; Undo restores the earlier one', async () => {
  const before = Buffer.from(await (await fetch(api(`/api/thumb/person/${state.a}`))).arrayBuffer());
  await openPerson('Person 1');
  await page.locator(`.face-tile[data-face-id="${state.faces.a[2]}"]`).click();
  await page.getByRole('button', { name: 'Set as cover' }).click();
  await page.locator('#toast', { hasText: 'Made the cover of Person 1' }).waitFor();
  assert.equal((await details(state.a)).cover_face_id, state.faces.a[2]);
  await page.locator(`.face-tile[data-face-id="${state.faces.a[2]}"] .tag`, { hasText: 'cover' }).waitFor();
  const after = Buffer.from(await (await fetch(api(`/api/thumb/person/${state.a}`))).arrayBuffer());
  assert.notDeepEqual(after, before);
  await shot('people-person');

  await undoFromToast();
  assert.equal((await details(state.a)).cover_face_id, null);
  const undone = Buffer.from(await (await fetch(api(`/api/thumb/person/${state.a}`))).arrayBuffer());
  assert.deepEqual(undone, before);
});

test('the unnamed faces review: arrows move, N leaves a face out, Enter assigns the rest', async () => {
  await openPeople();
  await page.getByRole('button', { name: 'Review unnamed faces' }).click();
  await page.waitForSelector('.review-group .face-tile');
  assert.equal(await page.locator('.review-group').count(), 1, 'the two strangers form one group');
  await page.locator('.review-group select').selectOption({ label: 'Person 2' });
  await page.locator('.review-group .face-tile').first().focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('n');
  assert.equal(await page.locator('.review-group .face-tile[aria-pressed="false"]').count(), 1);
  await page.keyboard.press('Enter');
  await page.locator('#toast', { hasText: 'Moved 1 face' }).waitFor();
  assert.equal(personOf(state.faces.n[0]), String(state.b));
  assert.equal(personOf(state.faces.n[1]), 'none');
  await shot('people-review');
});
