// Similar photos: near-identical shots (a burst of the same sunset) grouped by how
// few bits their perceptual hashes differ in, the slider setting how alike they must
// be. A view only: nothing is marked or moved from here; the photo listed first is the
// one exact-duplicate detection would keep.

import { h, clear, uid, plural } from './ui.js';
import { comparedPhoto, COMPARED_FACTS } from './library.js';

export const DEFAULT_DISTANCE = 6;
export const MAX_DISTANCE = 16;
const PAGE = 20;

/** The kind of likeness a distance allows, as a word or two ("very alike"). */
export function likeness(bits) {
  if (bits === 0) return 'identical';
  if (bits <= 4) return 'nearly identical';
  if (bits <= 10) return 'very alike';
  return 'loosely alike';
}

/**
 * What the list says of `shown` groups when `more` tells whether the service has
 * further, smaller ones.
 */
export function describeGroups(shown, more, bits) {
  if (!shown)
    return 'No similar photos at this setting. Move the slider right to allow more differences.';
  const kind = `${likeness(bits)} photos`;
  return more
    ? `The ${shown} largest groups of ${kind}; more below.`
    : `${plural(shown, 'group')} of ${kind}, largest first.`;
}

// Where each copy lies, beside what the groups compare.
const FACTS = [
  ['Folder', (p) => p.path.slice(0, p.path.lastIndexOf('/')) || '/'],
  ...COMPARED_FACTS,
];

/** What a distance means, in plain words. */
export function describeDistance(bits) {
  if (bits === 0) return 'identical pictures only (the same as exact duplicates)';
  if (bits <= 4) return `nearly identical (up to ${plural(bits, 'bit')} of 64 differ)`;
  if (bits <= 10) return `very alike (up to ${plural(bits, 'bit')} of 64 differ)`;
  return `loosely alike (up to ${plural(bits, 'bit')} of 64 differ; expect some unrelated photos)`;
}

export function createSimilarView(api, root, viewer = null) {
  const sliderId = uid('similar-distance');
  const slider = h('input', {
    type: 'range',
    id: sliderId,
    min: '0',
    max: String(MAX_DISTANCE),
    step: '1',
    value: String(DEFAULT_DISTANCE),
    'aria-describedby': `${sliderId}-text`,
  });
  const output = h(
    'output',
    { for: sliderId, id: `${sliderId}-text` },
    describeDistance(DEFAULT_DISTANCE),
  );
  const controls = h(
    'div',
    { class: 'field similar-controls' },
    h('label', { for: sliderId }, 'How alike'),
    h('div', { class: 'similar-slider' }, slider, output),
  );
  const status = h('div', { class: 'view-status', role: 'status' });
  const list = h('ol', {
    class: 'dup-groups similar-groups',
    'aria-label': 'Groups of similar photos',
  });
  const more = h(
    'button',
    { type: 'button', class: 'more', hidden: true, onclick: () => load(limit + PAGE) },
    'Show more groups',
  );
  clear(root, controls, status, list, more);

  let limit = PAGE;
  let generation = 0;
  const distance = () => Number(slider.value);

  slider.addEventListener('input', () => {
    output.textContent = describeDistance(distance());
  });
  // Grouping reads every hash: ask once the slider is let go, not on every step.
  slider.addEventListener('change', () => load(PAGE));

  function renderGroup(group, position) {
    const best = group.photos[0];
    const legendId = uid('similar-legend');
    const photos = group.photos.map((photo, index) =>
      comparedPhoto(api, viewer, group.photos, index, {
        best,
        facts: FACTS,
        extra: [
          h('dt', {}, 'Differs by'),
          h('dd', {}, index === 0 ? '—' : plural(photo.distance, 'bit')),
        ],
      }),
    );
    return h(
      'li',
      { class: 'card dup-group similar-group', dataset: { groupId: group.group_id } },
      h(
        'h3',
        { id: legendId, class: 'group-title' },
        `Group ${position + 1} · ${plural(group.count, 'photo')}`,
      ),
      h(
        'p',
        { class: 'best-why' },
        'The first photo is the one that finding duplicates would keep; the others are compared with it.',
      ),
      h('ul', { class: 'dup-photos', 'aria-labelledby': legendId }, photos),
    );
  }

  async function load(nextLimit = limit) {
    limit = nextLimit;
    const mine = ++generation;
    const bits = distance();
    status.textContent = 'Looking for similar photos…';
    try {
      // One more than shown tells whether there are more.
      const groups = await api.get(`/api/duplicates/similar?distance=${bits}&limit=${limit + 1}`);
      if (mine !== generation) return;
      const further = groups.length > limit;
      const shown = groups.slice(0, limit);
      status.textContent = describeGroups(shown.length, further, bits);
      list.replaceChildren(...shown.map(renderGroup));
      more.hidden = !further;
    } catch (err) {
      if (mine !== generation) return;
      list.replaceChildren();
      more.hidden = true;
      status.textContent = `Similar photos could not be loaded: ${err.message}`;
    }
  }

  return { load };
}
