// The page, driven in Debian's chromium against the real service: a catalogue
// is built by scanning generated photos through the page itself, and each view
// is checked against what the service's own routes say.
//
// Tests of features whose service part answers 501 (not built yet) skip
// themselves at run time, after checking that the page says so plainly.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { settings, startService, startBrowser, makeWorkDir, readStream, filesBelow, closeDialogs, until } from './harness.mjs';
import { LIBRARY, writeLibrary, writeBulk } from './library_fixture.mjs';
import { writePhoto } from './images.mjs';
import { relevantCount, SEARCH_FETCH } from '../../web/search.js';
import { eventTitle, newestFirst, distinctTitles } from '../../web/event_titles.js';

const STEP_TIMEOUT = 30_000;

let config;
let work;
let service;
let context;
let page;
const requests = [];
const pageErrors = [];
// What earlier tests left behind for later ones.
const ready = { page: false, scanned: false, grouped: false, plan: null, executes: false };

before(async () => {
  config = settings();
  work = makeWorkDir();
  writeLibrary(path.join(work, 'library'));
  service = await startService({ bin: config.bin, frontendDir: config.frontendDir, workDir: work });
  context = await startBrowser({ browser: config.browser, workDir: work });
  page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method() }));
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await context?.close();
  await service?.stop();
  if (work && !process.env.NIMBREL_KEEP_WORK) fs.rmSync(work, { recursive: true, force: true });
});

// A test that fails with the viewer or a question open would leave a modal dialog that
// takes every click of the tests after it.
afterEach(async () => {
  if (page && !page.isClosed()) await closeDialogs(page);
});

const api = (p) => `${service.base}${p}`;
const getJson = async (p) => {
  const reply = await fetch(api(p));
  return { status: reply.status, body: await reply.json() };
};
const card = (key) => page.locator(`[data-step="${key}"]`);
const shot = (name, options = {}) => page.screenshot({ path: path.join(config.screenshots, `${name}.png`), fullPage: true, ...options });

async function showView(name) {
  await page.click(`nav a[href="#${name}"]`);
  await page.waitForSelector(`#view-${name}:not([hidden])`);
}

/** Waits until a step card has left "running" and returns how it ended. */
async function settled(key, timeout = STEP_TIMEOUT) {
  await page.waitForSelector(`[data-step="${key}"]:not([data-state="running"]):not([data-state="idle"])`, { timeout });
  return card(key).getAttribute('data-state');
}

/** Clicks a step's button and returns the service's reply to the request matching `urlPart`. */
async function clickStep(key, buttonName, urlPart) {
  const reply = page.waitForResponse((r) => r.url().includes(urlPart));
  await card(key).getByRole('button', { name: buttonName, exact: true }).click();
  return reply;
}

/**
 * When the service answered 501, the card must say the step is not available
 * yet; the test then skips the rest, which needs the missing part.
 */
async function skippedAsUnavailable(t, key, reply, what) {
  if (reply.status() !== 501) return false;
  assert.equal(await settled(key), 'unavailable');
  assert.match(await card(key).locator('.message').textContent(), /Not available yet/);
  t.skip(`${what} answers 501 in this build`);
  return true;
}

function requireReady(t, what) {
  if (ready[what]) return false;
  t.skip(`needs what an earlier test (${what}) should have left, and it did not get there`);
  return true;
}

async function everyImageLoaded(selector) {
  await page.waitForFunction(
    (sel) => {
      const images = [...document.querySelectorAll(sel)];
      return images.length > 0 && images.every((img) => img.complete);
    },
    selector,
  );
  return page.$$eval(selector, (images) => images.map((img) => ({ alt: img.alt, width: img.naturalWidth })));
}

test('the root page declares the port it was served on and talks only to it', async () => {
  const html = await (await fetch(api('/'))).text();
  assert.ok(html.includes(`const API = 'http://localhost:${service.port}';`), 'API line rewritten for the port');
  assert.ok(!html.includes('localhost:8000'));

  await page.goto(api('/'));
  assert.equal(await page.textContent('#api-base'), `http://localhost:${service.port}`);
  await page.locator('[data-step]').first().waitFor();
  assert.equal(await page.locator('[data-step]').count(), 8, 'one card per step, scan to execution, and Undo');
  ready.page = true;
  await shot('steps-empty');
});

test('a scan that fails shows the service’s message on its card', async (t) => {
  if (requireReady(t, 'page')) return;
  const cases = [
    { name: 'a folder that does not exist', folder: path.join(work, 'no-such-folder'), vanish: false },
    { name: 'a folder removed between the start and the progress stream', folder: path.join(work, 'vanishing'), vanish: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      if (c.vanish) {
        writePhoto(path.join(c.folder, 'gone.png'), { seed: 7 });
        await page.route('**/api/scan/progress/**', async (route) => {
          fs.rmSync(c.folder, { recursive: true, force: true });
          await route.continue();
        });
      }
      try {
        await page.fill('#view-steps input[name="folder_path"]', c.folder);
        const progress = c.vanish ? page.waitForResponse((r) => r.url().includes('/api/scan/progress/')) : null;
        await card('scan').getByRole('button', { name: 'Scan folder' }).click();
        if (progress && (await skippedAsUnavailable(t, 'scan', await progress, 'Scanning'))) return;
        assert.equal(await settled('scan'), 'error');
        assert.equal(await card('scan').locator('.error').textContent(), `Folder ne postoji: ${c.folder}`);
        assert.equal(await card('scan').locator('.error').getAttribute('role'), 'alert');
        // Beside the service's own words, what they mean.
        assert.equal(await card('scan').locator('.error-plain').textContent(), `In plain words: That folder does not exist: ${c.folder}`);
      } finally {
        if (c.vanish) await page.unroute('**/api/scan/progress/**');
      }
    });
  }
});

test('scanning through the page reaches 100 % and reports the photo count', async (t) => {
  if (requireReady(t, 'page')) return;
  const folder = path.join(work, 'library');
  await page.fill('#view-steps input[name="folder_path"]', folder);
  const reply = await clickStep('scan', 'Scan folder', '/api/scan/progress/');
  if (await skippedAsUnavailable(t, 'scan', reply, 'Scanning')) return;

  assert.equal(await settled('scan'), 'done');
  assert.equal(await card('scan').getByRole('progressbar').getAttribute('aria-valuenow'), '100');
  assert.equal(await card('scan').locator('.result').textContent(), `${LIBRARY.length} photos in ${folder}.`);

  const sessionId = reply.url().split('/').pop();
  const session = await getJson(`/api/session/${sessionId}`);
  assert.equal(session.body.status, 'done');
  assert.equal(session.body.total_files, LIBRARY.length);
  ready.scanned = true;

  // The card's status line says what the catalogue holds, and a reload keeps it and the folder.
  const expected = `${LIBRARY.length} photos catalogued · last scan just now: ${folder}`;
  await page.waitForFunction((text) => document.querySelector('[data-step="scan"] .card-status').textContent === text, expected);
  await page.reload();
  await page.waitForFunction((text) => document.querySelector('[data-step="scan"] .card-status')?.textContent === text, expected);
  assert.equal(await page.inputValue('#view-steps input[name="folder_path"]'), folder);
  // The card shows the scan that ran, not "Not run yet".
  await page.waitForSelector('[data-step="scan"][data-state="done"]');
  assert.equal(await card('scan').locator('.card-when').textContent(), 'Finished just now.');
  assert.match(await card('analyse').locator('.card-status').textContent(), new RegExp(`^0 of ${LIBRARY.length} photos analysed`));
});

test('scene analysis and face detection end on their card as the service ended them', async (t) => {
  if (requireReady(t, 'page')) return;
  const steps = [
    { key: 'analyse', button: 'Analyse photos', route: '/api/analyze/start' },
    { key: 'faces', button: 'Detect faces', route: '/api/faces/detect' },
  ];
  for (const step of steps) {
    await t.test(step.key, async () => {
      const reply = await clickStep(step.key, step.button, step.route);
      const state = await settled(step.key);
      const shown = (await card(step.key).locator('.error').textContent()) ?? '';
      if (reply.status() === 501) {
        // Not built yet: the card says so, with the service's own words.
        const { body } = await getJson(step.route);
        assert.equal(state, 'unavailable');
        assert.ok(shown.includes(body.detail), `card shows "${body.detail}"`);
        return;
      }
      assert.equal(reply.status(), 200);
      if (state === 'error') {
        // Without model files the job fails the same way each time; the card carries its message.
        const again = await readStream(api(step.route));
        const last = again.events.at(-1);
        if (last.status === 'error') assert.equal(shown, last.message);
        else assert.notEqual(shown.trim(), '');
      } else {
        assert.equal(state, 'done');
        assert.equal(await card(step.key).getByRole('progressbar').getAttribute('aria-valuenow'), '100');
      }
    });
  }
  await shot('steps');
});

test('grouping events fills the events view, covers included', async (t) => {
  if (requireReady(t, 'scanned')) return;
  const reply = await clickStep('events', 'Group events', '/api/events/group');
  if (await skippedAsUnavailable(t, 'events', reply, 'Event grouping')) return;
  assert.equal(await settled('events'), 'done');

  const { body: events } = await getJson('/api/events');
  assert.ok(events.length >= 2, 'the fixture spans several events');
  await showView('events');
  await page.waitForFunction((n) => document.querySelectorAll('.events-grid > li').length === n, events.length);
  const shown = await page.$$eval('.events-grid > li', (items) =>
    items.map((li) => ({ id: Number(li.dataset.eventId), name: li.querySelector('.name').textContent, count: li.querySelector('.count').textContent })),
  );
  // Newest first, each under the title a person would give it.
  const titles = distinctTitles(newestFirst(events));
  assert.deepEqual(
    shown,
    newestFirst(events).map((e) => ({ id: e.id, name: titles.get(e.id), count: `${e.photo_count} photo${e.photo_count === 1 ? '' : 's'}` })),
  );
  assert.ok(shown.some((e) => e.name === 'Undated photos'));
  ready.grouped = true;

  const cover = await fetch(api(`/api/thumb/event/${events[0].id}`));
  if (cover.status === 501) {
    t.skip('event covers answer 501 in this build');
    return;
  }
  const covers = await everyImageLoaded('.events-grid img.cover');
  assert.equal(covers.length, events.length);
  for (const c of covers) assert.ok(c.width > 0, `${c.alt} decoded`);
  await shot('events');
});

test('renaming an event on the page renames it in the catalogue; Escape leaves it as it was', async (t) => {
  if (requireReady(t, 'grouped')) return;
  const { body: events } = await getJson('/api/events');
  const [first, second] = events;
  const cases = [
    { event: first, typed: 'Ljeto u Splitu ☀ — “beach”', key: 'Enter', expected: 'Ljeto u Splitu ☀ — “beach”' },
    { event: second, typed: 'Should not be kept', key: 'Escape', expected: second.name },
  ];
  for (const c of cases) {
    const item = page.locator(`.events-grid > li[data-event-id="${c.event.id}"]`);
    await item.getByRole('button', { name: /^Rename event/ }).click();
    const input = item.getByRole('textbox', { name: /^New name for event/ });
    await input.fill(c.typed);
    if (c.key === 'Enter') {
      const saved = page.waitForResponse((r) => r.url().endsWith('/api/events/rename'));
      await input.press('Enter');
      assert.equal((await saved).status(), 200);
    } else {
      await input.press('Escape');
    }
    await item.locator('.renameable .name').waitFor();
    // The card shows the stored name as a title; the catalogue keeps it as typed.
    assert.equal(await item.locator('.renameable .name').textContent(), eventTitle({ ...c.event, name: c.expected }));
    const { body: after } = await getJson('/api/events');
    assert.equal(after.find((e) => e.id === c.event.id).name, c.expected);
  }
});

test('duplicate groups: the keep control moves the Best mark, in the catalogue too', async (t) => {
  if (requireReady(t, 'scanned')) return;
  await showView('steps');
  const reply = await clickStep('duplicates', 'Find duplicates', '/api/duplicates/detect');
  if (await skippedAsUnavailable(t, 'duplicates', reply, 'Duplicate detection')) return;
  assert.equal(await settled('duplicates'), 'done');
  assert.match(await card('duplicates').locator('.message').textContent(), /^1 duplicate group found; 1 photo besides/);

  const groups = await getJson('/api/duplicates/groups');
  if (groups.status === 501) {
    t.skip('duplicate groups answer 501 in this build');
    return;
  }
  await showView('duplicates');
  const group = page.locator('.dup-group');
  await group.first().waitFor();
  assert.equal(await group.count(), 1);
  const [{ photos }] = groups.body;
  const best = photos.find((p) => p.is_best_in_group === 1);
  const other = photos.find((p) => p.is_best_in_group === 0);
  assert.equal(await page.locator('.dup-photo.best').getAttribute('data-photo-id'), String(best.id));

  // Side by side: each copy's folder, pixel size, file size and date, and why the best is best.
  for (const photo of photos) {
    const { body: full } = await getJson(`/api/photos/${photo.id}`);
    const facts = await page
      .locator(`.dup-photo[data-photo-id="${photo.id}"] .compare`)
      .evaluate((dl) => Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(facts.Folder, path.dirname(full.path));
    assert.equal(facts['Pixel size'], `${full.width} × ${full.height}`);
    assert.match(facts['File size'], /^\d+(\.\d)? (B|KB)$/);
    assert.match(facts.Date, /2023/);
  }
  assert.notEqual(
    await page.locator(`.dup-photo[data-photo-id="${best.id}"] .compare dd`).first().textContent(),
    await page.locator(`.dup-photo[data-photo-id="${other.id}"] .compare dd`).first().textContent(),
    'the two copies lie in different folders',
  );
  // The service's own sentence; the copies are the same bytes, equal in every respect.
  const { body: details } = await getJson('/api/duplicates/details');
  assert.equal(await page.locator('.dup-group .best-why').textContent(), details[0].reason);
  assert.match(details[0].reason, /catalogued first is kept/);
  assert.match(await page.locator('.dup-group legend').textContent(), /identical files/);

  const kept = page.waitForResponse((r) => r.url().endsWith('/api/duplicates/keep'));
  await page.locator(`.dup-photo[data-photo-id="${other.id}"]`).getByLabel('Keep this one').check();
  assert.equal((await kept).status(), 200);
  await page.waitForSelector(`.dup-photo.best[data-photo-id="${other.id}"]`);
  assert.equal(await page.locator('.dup-photo.best').count(), 1);

  const { body: afterKeep } = await getJson('/api/duplicates/groups');
  const flags = Object.fromEntries(afterKeep[0].photos.map((p) => [p.id, p.is_best_in_group]));
  assert.deepEqual(flags, { [other.id]: 1, [best.id]: 0 });
  assert.match(await page.locator('.dup-group .best-why').textContent(), /^Chosen by hand/);
  await shot('duplicates');
});

test('the similar tab groups near-identical shots best first, at the distance the slider sets', async (t) => {
  if (requireReady(t, 'scanned')) return;
  await showView('duplicates');
  const tab = page.getByRole('tab', { name: 'Similar photos' });
  await tab.click();
  assert.equal(await tab.getAttribute('aria-selected'), 'true');
  assert.ok(await page.locator('#duplicates-list').isHidden());

  const shown = async (bits) => {
    const { status, body } = await getJson(`/api/duplicates/similar?distance=${bits}&limit=20`);
    assert.equal(status, 200);
    await page.waitForFunction(
      (n) => document.querySelectorAll('#similar-list .similar-group').length === n && !/Looking/.test(document.querySelector('#similar-list .view-status').textContent),
      body.length,
    );
    const firsts = await page.$$eval('#similar-list .similar-group', (groups) => groups.map((g) => g.querySelector('.dup-photo').dataset.photoId));
    assert.deepEqual(firsts, body.map((g) => String(g.photos[0].id)));
    return body;
  };
  const atDefault = await shown(6);
  assert.ok(atDefault.length >= 1, 'the library holds an exact copy, which is similar at any distance');
  assert.equal(await page.locator('#similar-list .similar-group .best-badge').count(), atDefault.length);

  // Distance 0: only identical pictures, the exact duplicates.
  const slider = page.getByLabel('How alike');
  await slider.fill('0');
  await slider.dispatchEvent('change');
  const atZero = await shown(0);
  assert.match(await page.locator('#similar-list output').textContent(), /identical pictures only/);
  assert.ok(atZero.length <= atDefault.length);

  // Arrow keys move between the tabs.
  await tab.press('ArrowLeft');
  assert.equal(await page.getByRole('tab', { name: 'Exact copies' }).getAttribute('aria-selected'), 'true');
  assert.ok(await page.locator('#similar-list').isHidden());
  await shot('duplicates-similar-back');
});

test('the search box above the photo grid asks for words and says what the service answered', async (t) => {
  if (requireReady(t, 'scanned')) return;
  await showView('photos');
  const box = page.getByRole('search', { name: 'Find photos by words' });
  const status = page.locator('#photos-list .view-status');
  await box.getByRole('button', { name: 'Search' }).click();
  await page.waitForFunction(() => /Type a few words/.test(document.querySelector('#photos-list .view-status').textContent));

  await box.getByLabel('Find photos by words').fill('dog on the beach');
  const reply = page.waitForResponse((r) => r.url().includes('/api/search?'));
  await box.getByRole('button', { name: 'Search' }).click();
  const answered = await reply;
  const { status: code, body } = await getJson(`/api/search?q=dog%20on%20the%20beach&limit=${SEARCH_FETCH}`);
  assert.equal(answered.status(), code);
  if (code === 503) {
    // This service has no model files: the page passes on the service's words.
    await page.waitForFunction((detail) => document.querySelector('#photos-list .view-status').textContent.includes(detail), body.detail);
    assert.match(await status.textContent(), /needs the scene model/);
    assert.equal(await page.locator('.library-grid > li').count(), 0);
  } else {
    assert.equal(code, 200);
    const n = Math.min(60, relevantCount(body));
    await page.waitForFunction((k) => document.querySelectorAll('.library-grid > li').length === k, n);
    const ids = await page.$$eval('.library-grid > li', (tiles) => tiles.map((tile) => tile.dataset.photoId));
    assert.deepEqual(ids, body.slice(0, n).map((hit) => String(hit.id)));
  }
  await box.getByRole('button', { name: 'Clear search' }).click();
  assert.equal(await box.getByLabel('Find photos by words').inputValue(), '');
  await page.waitForFunction(() => /newest first/.test(document.querySelector('#photos-list .view-status').textContent));
});

test('an event’s best photos: move one to another event, delete one only after confirming', async (t) => {
  if (requireReady(t, 'grouped')) return;
  const { body: events } = await getJson('/api/events');
  const source = events.find((e) => e.start_date?.startsWith('2023-12-24'));
  const target = events.find((e) => e.start_date?.startsWith('2024-02-03'));
  const { body: photos } = await getJson(`/api/events/${source.id}/photos`);

  await showView('events');
  await page.locator(`.events-grid > li[data-event-id="${source.id}"] .cover-button`).click();
  await page.waitForFunction((n) => document.querySelectorAll('.photo-grid > li').length === n, photos.length);
  assert.deepEqual(
    await page.$$eval('.photo-grid > li .name', (nodes) => nodes.map((n) => n.textContent)),
    photos.map((p) => p.filename),
  );
  await shot('event-photos');

  // Move the best photo to the other event.
  const moved = photos[0];
  const movedCard = page.locator(`.photo-grid > li[data-photo-id="${moved.id}"]`);
  await movedCard.getByLabel(`Move ${moved.filename} to event`).selectOption(String(target.id));
  const moveReply = page.waitForResponse((r) => r.url().endsWith('/api/photos/move-event'));
  await movedCard.getByRole('button', { name: `Move ${moved.filename}` }).click();
  assert.equal((await moveReply).status(), 200);
  await page.waitForFunction((n) => document.querySelectorAll('.photo-grid > li').length === n, photos.length - 1);
  let counts = Object.fromEntries((await getJson('/api/events')).body.map((e) => [e.id, e.photo_count]));
  assert.equal(counts[source.id], source.photo_count - 1);
  assert.equal(counts[target.id], target.photo_count + 1);

  // Delete another: the first answer is "keep", which must leave the file alone.
  const doomed = photos[1];
  const doomedCard = page.locator(`.photo-grid > li[data-photo-id="${doomed.id}"]`);
  const deletes = () => requests.filter((r) => r.method === 'DELETE').length;
  const before = deletes();
  await doomedCard.getByRole('button', { name: `Delete ${doomed.filename}…` }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /removed from the disk for good/);
  assert.ok((await dialog.textContent()).includes(doomed.path));
  await dialog.getByRole('button', { name: 'Keep the photo' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(deletes(), before);
  assert.ok(fs.existsSync(doomed.path));

  await doomedCard.getByRole('button', { name: `Delete ${doomed.filename}…` }).click();
  const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
  await dialog.getByRole('button', { name: 'Delete from disk' }).click();
  assert.equal((await deleted).status(), 200);
  await page.waitForFunction((n) => document.querySelectorAll('.photo-grid > li').length === n, photos.length - 2);
  assert.ok(!fs.existsSync(doomed.path), 'the file is gone from disk');
  counts = Object.fromEntries((await getJson('/api/events')).body.map((e) => [e.id, e.photo_count]));
  assert.equal(counts[source.id], source.photo_count - 2);

  await page.getByRole('button', { name: '← All events' }).click();
  await page.locator('.events-grid').waitFor();
});

test('the people view lists the catalogue’s people, or says why there are none', async (t) => {
  if (requireReady(t, 'page')) return;
  await showView('people');
  await page.waitForFunction(() => !document.querySelector('#people-list .view-status').textContent.startsWith('Loading'));
  const status = await page.locator('#people-list .view-status').textContent();
  const people = await getJson('/api/people');
  if (people.status === 501) {
    assert.match(status, /not available yet/);
  } else if (people.body.length === 0) {
    assert.match(status, /^No people yet/);
  } else {
    const names = await page.$$eval('.people-grid .renameable .name', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(names, people.body.slice(0, names.length).map((p) => p.name || '(no name)'));
  }
  await shot('people');
});

test('generating a plan shows the service’s summaries as charts and the plan as a folder tree', async (t) => {
  if (requireReady(t, 'scanned')) return;
  const output = path.join(work, 'organised');
  await showView('organise');
  await page.getByLabel('Output folder').fill(output);
  const reply = await clickStep('plan', 'Generate plan', '/api/plan/generate');
  if (await skippedAsUnavailable(t, 'plan', reply, 'Plan generation')) return;
  assert.equal(await settled('plan'), 'done');

  // The same request from here gives the plan the page should be showing.
  const options = (await getJson('/api/defaults')).body.plan_options;
  const truth = (
    await readStream(api('/api/plan/generate'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ output_path: output, options }),
    })
  ).events.at(-1);
  assert.equal(truth.status, 'done');

  assert.equal(await page.locator('.plan-total').textContent(), `${truth.total} files to place below ${output}.`);
  const chart = (title) =>
    page.$$eval(`figure.chart:has(figcaption:text-is("${title}")) .bar-row`, (rows) =>
      rows.map((r) => [r.querySelector('.bar-label').textContent, Number(r.querySelector('.bar-value').textContent)]),
    );
  assert.deepEqual(await chart('Files per folder'), Object.entries(truth.folders));
  assert.deepEqual(await chart('Photos per year'), Object.entries(truth.years));

  // First level of the tree: one folder per first component below the output folder, with its count.
  const expected = {};
  for (const dest of Object.values(truth.plan)) {
    const first = path.relative(output, dest).split(path.sep)[0];
    expected[first] = (expected[first] ?? 0) + 1;
  }
  const root = page.locator('.tree > li > details');
  assert.equal(await root.locator(':scope > summary .count').textContent(), `${truth.total} files`);
  const level = await root.locator(':scope > .tree-children > li.folder > details > summary').evaluateAll((nodes) =>
    nodes.map((s) => [s.querySelector('.folder-name').textContent, Number.parseInt(s.querySelector('.count').textContent, 10)]),
  );
  assert.deepEqual(Object.fromEntries(level), expected);

  // Opening a folder shows what it holds.
  const [firstName] = level[0];
  await root.locator(':scope > .tree-children > li.folder > details > summary').first().click();
  const opened = root.locator(':scope > .tree-children > li.folder').first();
  await opened.locator('.tree-children > li').first().waitFor();
  assert.ok((await opened.locator('.tree-children > li').count()) > 0, `${firstName} lists its contents`);

  ready.plan = { plan: truth.plan, sources: truth.sources, output, total: truth.total };
  await shot('organise-plan');
});

test('copying the plan puts every file at its destination and leaves the originals', async (t) => {
  if (requireReady(t, 'plan')) return;
  const reply = await clickStep('execute', 'Copy files', '/api/plan/execute');
  if (await skippedAsUnavailable(t, 'execute', reply, 'Plan execution')) return;
  ready.executes = true;
  assert.equal(await settled('execute'), 'done');
  assert.equal(await card('execute').getByRole('progressbar').getAttribute('aria-valuenow'), '100');
  const { plan, sources, output, total } = ready.plan;
  assert.equal(await card('execute').locator('.message').textContent(), `Finished: ${total} of ${total} files done, 0 errors.`);

  for (const [key, dest] of Object.entries(plan)) {
    const source = sources[key] ?? key;
    assert.ok(fs.existsSync(source), `original ${source} stays`);
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(source)), `${dest} is a copy of ${source}`);
  }
  assert.equal(filesBelow(output).length, total);
  await shot('organise-copied');
});

test('Move asks first, and answering Cancel moves nothing', async (t) => {
  if (requireReady(t, 'plan')) return;
  const executions = () => requests.filter((r) => r.url.endsWith('/api/plan/execute')).length;
  const before = executions();
  await card('execute').getByRole('button', { name: 'Move files…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /leave their current folders/);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.querySelector('[data-step="execute"] .message').textContent === 'Nothing moved.');
  assert.equal(executions(), before);
  for (const key of Object.keys(ready.plan.plan)) if (!key.startsWith('__people__')) assert.ok(fs.existsSync(key));
});

test('Cancel stops a long copy part-way', async (t) => {
  if (requireReady(t, 'executes')) return;
  const bulk = path.join(work, 'bulk');
  writeBulk(bulk, 600);
  await showView('steps');
  await page.fill('#view-steps input[name="folder_path"]', bulk);
  await card('scan').getByRole('button', { name: 'Scan folder' }).click();
  assert.equal(await settled('scan', 4 * STEP_TIMEOUT), 'done');

  const output = path.join(work, 'organised-cancelled');
  await showView('organise');
  await page.getByLabel('Output folder').fill(output);
  await card('plan').getByRole('button', { name: 'Generate plan' }).click();
  assert.equal(await settled('plan'), 'done');
  const total = Number.parseInt(await page.locator('.plan-total').textContent(), 10);
  assert.ok(total >= 600);

  await card('execute').getByRole('button', { name: 'Copy files' }).click();
  // Cancel once the run has placed a file: the service clears any earlier cancel when a
  // run starts, and the Undo test below needs something placed to take back.
  await page.waitForFunction(() => /^[1-9]\d* of /.test(document.querySelector('[data-step="execute"] .message').textContent));
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/api/plan/cancel'));
  await card('execute').getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await cancelled).status(), 200);
  assert.equal(await settled('execute'), 'cancelled');

  const message = await card('execute').locator('.message').textContent();
  const done = Number(/^Cancelled after (\d+) files\.$/.exec(message)?.[1]);
  assert.ok(done >= 1 && done < total, `stopped part-way (${message})`);
  assert.equal(filesBelow(output).length, done);
  assert.ok(await card('execute').getByRole('button', { name: 'Cancel' }).isDisabled());
  await shot('organise-cancelled');
});

test('Undo takes back what the cancelled copy placed, after asking', async (t) => {
  if (requireReady(t, 'executes')) return;
  const output = path.join(work, 'organised-cancelled');
  // The card shows for an output folder whose journal holds work to undo.
  await card('undo').waitFor();
  await card('undo').getByRole('button', { name: 'Undo', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const undone = page.waitForResponse((r) => r.url().endsWith('/api/plan/undo'));
  await dialog.getByRole('button', { name: 'Undo' }).click();
  assert.equal((await undone).status(), 200);
  assert.equal(await settled('undo'), 'done');
  assert.deepEqual(filesBelow(output), []);
});

// A folder big enough that its scan is still running when the test acts on it: every
// file is its own committed insert, and each batch of 64 ends with a pause.
const MANY = 3000;
let manyFolder = null;
function manyPhotos() {
  if (!manyFolder) {
    manyFolder = path.join(work, 'many');
    for (let i = 0; i < MANY; i += 1) {
      writePhoto(path.join(manyFolder, `m_${String(i).padStart(5, '0')}.png`), { seed: 50_000 + i, width: 24, height: 18 });
    }
  }
  return manyFolder;
}

/** Starts a scan of `folder` on the page and waits for its first batch to be read. */
async function scanUntilFirstBatch(folder) {
  await showView('steps');
  await page.fill('#view-steps input[name="folder_path"]', folder);
  await card('scan').getByRole('button', { name: 'Scan folder' }).click();
  await page.waitForFunction(() => /^Scanned \d+ of \d+ files\.$/.test(document.querySelector('[data-step="scan"] .message').textContent));
}

async function lastSession() {
  return (await getJson('/api/status')).body.last_session;
}

test('Stop ends a running scan; the card and the catalogue say how far it got', async (t) => {
  if (requireReady(t, 'scanned')) return;
  const folder = manyPhotos();
  await scanUntilFirstBatch(folder);
  // While reading, the card shows a moving state between batch events.
  assert.ok(await card('scan').locator('.progress.reading').count(), 'the bar is in its reading state');
  assert.match(await card('scan').locator('.progress-note').textContent(), /^Reading files [\d,]+–[\d,]+ of [\d,]+…/);
  await page.waitForFunction(() => / left$/.test(document.querySelector('[data-step="scan"] .progress-note').textContent));
  await shot('scan-reading');

  await card('scan').getByRole('button', { name: 'Stop' }).click();
  assert.equal(await settled('scan'), 'stopped');
  assert.match(await card('scan').locator('.message').textContent(), /^Stopped\. .*scan the folder again to continue/);
  assert.ok(await card('scan').getByRole('button', { name: 'Stop' }).isHidden());

  // The service noticed the closed stream and left the session part-way.
  const session = await until(async () => {
    const { body } = await getJson('/api/status');
    return !body.running.scan && body.last_session;
  }, 'the service lets the stopped scan go');
  assert.equal(session.status, 'scanning');
  assert.ok(session.scanned < MANY, `stopped part-way (${session.scanned} of ${MANY})`);
  await page.waitForFunction(() => /stopped after [\d,]+ of [\d,]+ files; scan it again to continue/.test(document.querySelector('[data-step="scan"] .card-status').textContent));
});

test('leaving the page while a step runs asks first; staying keeps the step running', async (t) => {
  if (requireReady(t, 'scanned')) return;
  await scanUntilFirstBatch(manyPhotos());
  const asked = new Promise((resolve) => page.once('dialog', resolve));
  // Closing with the leave prompt returns at once; the prompt arrives as a dialog.
  await page.close({ runBeforeUnload: true });
  const dialog = await asked;
  assert.equal(dialog.type(), 'beforeunload');
  await dialog.dismiss();
  assert.ok(!page.isClosed(), 'the page stayed');
  assert.equal(await card('scan').getAttribute('data-state'), 'running');
  await card('scan').getByRole('button', { name: 'Stop' }).click();
  assert.equal(await settled('scan'), 'stopped');
});

test('a reload during a scan shows what the catalogue holds, and scanning again finishes the folder', async (t) => {
  if (requireReady(t, 'scanned')) return;
  const folder = manyPhotos();
  await scanUntilFirstBatch(folder);
  page.once('dialog', (d) => d.accept());
  await page.reload();
  // The cut-off scan is not shown as running once the service has let it go, and the
  // card says how to continue.
  await page.waitForFunction(
    () => /stopped after [\d,]+ of [\d,]+ files; scan it again to continue/.test(document.querySelector('[data-step="scan"] .card-status')?.textContent ?? ''),
  );
  assert.notEqual(await card('scan').getAttribute('data-state'), 'running');
  assert.equal(await page.inputValue('#view-steps input[name="folder_path"]'), folder);
  await shot('steps-after-reload');

  const before = (await getJson('/api/status')).body.photos;
  await card('scan').getByRole('button', { name: 'Scan folder' }).click();
  assert.equal(await settled('scan', 8 * STEP_TIMEOUT), 'done');
  const message = await card('scan').locator('.message').textContent();
  const skipped = Number(/(\d+) of them already catalogued/.exec(message)?.[1]);
  assert.ok(skipped > 0, `the second scan skipped what the first ones read (${message})`);
  const { body } = await getJson('/api/status');
  assert.equal(body.last_session.status, 'done');
  assert.ok(body.photos > before);
  assert.match(await card('scan').locator('.card-status').textContent(), new RegExp(`^${body.photos.toLocaleString('en')} photos catalogued · last scan just now`));
});

test('files that cannot be read are named on the scan card', async (t) => {
  if (requireReady(t, 'page')) return;
  const folder = path.join(work, 'mixed');
  writePhoto(path.join(folder, 'good_1.png'), { seed: 901 });
  writePhoto(path.join(folder, 'good_2.png'), { seed: 902 });
  fs.writeFileSync(path.join(folder, 'broken.png'), 'this is not a picture');
  fs.mkdirSync(path.join(folder, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'sub', 'empty.jpg'), '');
  await showView('steps');
  await page.fill('#view-steps input[name="folder_path"]', folder);
  await card('scan').getByRole('button', { name: 'Scan folder' }).click();
  assert.equal(await settled('scan'), 'done');
  const box = card('scan').locator('.unreadable');
  await box.waitFor();
  assert.equal(await box.locator('.unreadable-title').textContent(), '2 files could not be read and were left out:');
  const names = await box.locator('.unreadable-files .file-name').allTextContents();
  assert.deepEqual(names.sort(), ['broken.png', 'empty.jpg']);
  assert.equal(await card('scan').locator('.result').textContent(), `2 photos in ${folder}; 2 files could not be read.`);
  await shot('scan-unreadable');
});

test('the photo grid pages through every photo, newest first, and the viewer steps with the keyboard', async (t) => {
  if (requireReady(t, 'scanned')) return;
  const { body: all } = await getJson('/api/photos?limit=500');
  assert.ok(all.total > 60, 'enough photos for more than one page');
  await showView('photos');
  await page.waitForFunction(() => document.querySelectorAll('.library-grid > li').length === 60);
  const firstIds = await page.$$eval('.library-grid > li', (items) => items.map((li) => Number(li.dataset.photoId)));
  assert.deepEqual(firstIds, all.photos.slice(0, 60).map((p) => p.id));
  assert.equal(await page.locator('#photos-list .view-status').textContent(), `Showing 60 of ${all.total.toLocaleString('en')} photos, newest first.`);
  // Thumbnails load as they scroll near, from the thumbnail route at grid size.
  const thumbs = await page.$$eval('.library-grid img', (images) => images.map((img) => [img.loading, new URL(img.src).pathname + new URL(img.src).search]));
  assert.deepEqual(thumbs, all.photos.slice(0, 60).map((p) => ['lazy', `/api/thumb/photo/${p.id}?size=300`]));
  await shot('photos');

  await page.getByRole('button', { name: /^Show 60 more photos/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.library-grid > li').length === 120);
  const nextIds = await page.$$eval('.library-grid > li', (items) => items.slice(60).map((li) => Number(li.dataset.photoId)));
  assert.deepEqual(nextIds, all.photos.slice(60, 120).map((p) => p.id));

  // A filter narrows the grid to what the service lists for it.
  const { body: facets } = await getJson('/api/library/facets');
  const year = facets.years.at(-1).year;
  await page.selectOption('#photos-list select[name="year"]', String(year));
  const { body: ofYear } = await getJson(`/api/photos?year=${year}`);
  await page.waitForFunction((n) => document.querySelectorAll('.library-grid > li').length === n, ofYear.photos.length);
  assert.deepEqual(
    await page.$$eval('.library-grid > li', (items) => items.map((li) => Number(li.dataset.photoId))),
    ofYear.photos.map((p) => p.id),
  );

  // The viewer: Enter opens, arrows step, Escape closes and gives the focus back.
  const tiles = page.locator('.library-grid > li button');
  await tiles.nth(0).focus();
  await page.keyboard.press('Enter');
  const viewer = page.locator('dialog.viewer');
  await viewer.waitFor();
  const at = async () => Number(await viewer.getAttribute('data-photo-id'));
  assert.equal(await at(), ofYear.photos[0].id);
  // The first facts come from the grid's row; the camera, place and event follow with the
  // photo's full record, and the list is busy until they are in. The record is held back
  // here until the first paint has been read.
  const { body: second } = await getJson(`/api/photos/${ofYear.photos[1].id}`);
  const record = `**/api/photos/${second.id}`;
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(record, async (route) => {
    await held;
    await route.continue();
  });
  try {
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector(`dialog.viewer[data-photo-id="${second.id}"] .viewer-facts[aria-busy="true"]`);
    assert.deepEqual(await viewer.locator('.viewer-facts dt').allTextContents(), ['Date', 'Size', 'Path']);
    release();
    await page.waitForSelector(`dialog.viewer[data-photo-id="${second.id}"] .viewer-facts[aria-busy="false"]`);
  } finally {
    release();
    await page.unroute(record);
  }
  const facts = await viewer
    .locator('.viewer-facts')
    .evaluate((dl) => Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.deepEqual(Object.keys(facts), ['Date', 'Camera', 'Place', 'Size', 'Event', 'Path']);
  assert.equal(facts.Path, second.path);
  assert.equal(facts.Camera, [second.camera_make, second.camera_model].filter(Boolean).join(' ') || 'Unknown');
  assert.match(facts.Size, new RegExp(`^${second.width} × ${second.height} px · `));
  assert.match(facts.Date, new RegExp(`${year}`));
  const image = await viewer.locator('img.viewer-image').evaluate(async (img) => {
    await img.decode();
    return { src: img.getAttribute('src'), width: img.naturalWidth };
  });
  assert.ok(image.src.endsWith(`/api/thumb/photo/${second.id}?size=1600`));
  assert.equal(image.width, second.width, 'the large rendition is the photo at its own size, not enlarged');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((id) => document.querySelector('dialog.viewer').dataset.photoId === String(id), ofYear.photos[0].id);
  assert.equal(await viewer.locator('.viewer-prev').isDisabled(), true);
  await shot('viewer');
  await page.setViewportSize({ width: 400, height: 800 });
  await shot('narrow-viewer');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.closest('li')?.dataset.photoId), String(ofYear.photos[0].id));
  await page.selectOption('#photos-list select[name="year"]', '');
});

test('an event’s detail pages through all its photos and opens them in the viewer', async (t) => {
  if (requireReady(t, 'grouped')) return;
  // Regroup so that the many undated photos form one big event.
  await showView('steps');
  // The earlier tests renamed an event and moved photos: regrouping asks before it may lose them.
  const { body: edits } = await getJson('/api/edits');
  // Until the page has asked about the edits (and the user has answered), the card still
  // shows the earlier grouping's "done"; the grouping's own reply says this run has begun.
  const grouping = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events/group');
  await card('events').getByRole('button', { name: 'Group events' }).click();
  if (edits.named_events || edits.moved_photos) {
    const dialog = page.getByRole('dialog', { name: 'Regroup the events?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Regroup' }).click();
    await dialog.waitFor({ state: 'hidden' });
  }
  assert.equal((await grouping).status(), 200);
  assert.equal(await settled('events', 4 * STEP_TIMEOUT), 'done');
  const { body: events } = await getJson('/api/events');
  const big = events.reduce((a, b) => ((b.photo_count ?? 0) > (a.photo_count ?? 0) ? b : a));
  assert.ok(big.photo_count > 48, 'an event with more than two pages of photos');
  const { body: photos } = await getJson(`/api/events/${big.id}/photos?limit=-1`);
  await showView('events');
  await page.locator(`.events-grid > li[data-event-id="${big.id}"] .cover-button`).click();
  await page.waitForFunction(() => document.querySelectorAll('.photo-grid > li').length === 24);
  await page.getByRole('button', { name: /^Show 24 more photos/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.photo-grid > li').length === 48);
  assert.deepEqual(
    await page.$$eval('.photo-grid > li', (items) => items.map((li) => Number(li.dataset.photoId))),
    photos.slice(0, 48).map((p) => p.id),
  );
  await page.locator('.photo-grid > li').nth(30).getByRole('button', { name: /large$/ }).click();
  const viewer = page.locator('dialog.viewer');
  await viewer.waitFor();
  assert.equal(await viewer.getAttribute('data-photo-id'), String(photos[30].id));
  assert.equal(await viewer.locator('.viewer-position').textContent(), `Photo 31 of ${photos.length}`);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: '← All events' }).click();
});

test('every view fits a 1280x800 window and a 400 px one, with named controls', async (t) => {
  if (requireReady(t, 'page')) return;
  const views = ['steps', 'photos', 'people', 'events', 'duplicates', 'organise'];
  for (const width of [1280, 400]) {
    await page.setViewportSize({ width, height: 800 });
    for (const view of views) {
      await showView(view);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${view} at ${width} px overflows by ${overflow} px`);
      const unnamed = await page.evaluate(() => {
        const visible = (el) => el.getClientRects().length > 0;
        const named = (el) => {
          if (el.getAttribute('aria-label')?.trim() || el.getAttribute('aria-labelledby')) return true;
          if (el.labels && el.labels.length) return [...el.labels].some((l) => l.textContent.trim());
          if (el.tagName === 'IMG') return el.alt.trim() !== '';
          return el.tagName === 'BUTTON' && el.textContent.trim() !== '';
        };
        return [...document.querySelectorAll('main input, main select, main button, main img, nav a')]
          .filter(visible)
          .filter((el) => (el.tagName === 'A' ? !el.textContent.trim() : !named(el)))
          .map((el) => el.outerHTML.slice(0, 120));
      });
      assert.deepEqual(unnamed, [], `${view} at ${width} px: controls without a name`);
      await shot(width === 400 ? `narrow-${view}` : `wide-${view}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('keyboard focus is visible on the controls it reaches', async (t) => {
  if (requireReady(t, 'page')) return;
  await showView('steps');
  await page.evaluate(() => document.activeElement?.blur());
  const seen = [];
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { tag: el.tagName, text: (el.textContent || el.getAttribute('aria-label') || el.name || '').trim().slice(0, 40), outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    seen.push(focus);
    if (focus.text === 'Scan folder') break;
  }
  assert.equal(seen.at(-1).text, 'Scan folder', 'Tab reaches the first step’s button');
  for (const f of seen) assert.ok(f.outline !== 'none' && f.width >= 2, `focus ring on ${f.tag} "${f.text}"`);
  await page.screenshot({ path: path.join(config.screenshots, 'readme.png') });
});

test('the page threw no script errors and sent every request to the service', () => {
  assert.deepEqual(pageErrors, []);
  const stray = requests.filter((r) => {
    const url = new URL(r.url);
    if (url.protocol === 'data:') return false;
    return url.port !== String(service.port) || !['127.0.0.1', 'localhost'].includes(url.hostname);
  });
  assert.deepEqual(stray, []);
  assert.ok(service.alive(), `the service is still running:\n${service.output()}`);
});
