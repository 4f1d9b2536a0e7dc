// Similar photos: near-identical shots (a burst of the same sunset) grouped by how
// few bits their perceptual hashes differ in, the slider setting how alike they must
// be. A view only: nothing is marked or moved from here; the photo listed first is the
// one exact-duplicate detection would keep.

import { h, clear, uid, plural } from './ui.js';
import { comparedPhoto, COMPARED_FACTS } from './library.js';

export const DEFAULT_DISTANCE = 6;
export const MAX_DISTANCE = 16;
const PAGE = 20;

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
    slider,
    output,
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

  function renderGroup(group) {
    const best = group.photos[0];
    const legendId = uid('similar-legend');
    const photos = group.photos.map((photo, index) =>
      comparedPhoto(api, viewer, group.photos, index, {
        best,
        facts: COMPARED_FACTS,
        extra: [
          h('dt', {}, 'Differs from the best'),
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
        `Group ${group.group_id} · ${plural(group.count, 'photo')}`,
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
      const groups = await api.get(`/api/duplicates/similar?distance=${bits}&limit=${limit}`);
      if (mine !== generation) return;
      status.textContent = groups.length
        ? `${plural(groups.length, 'group')} of ${describeDistance(bits).replace(/ \(.*$/, '')} photos, largest first.`
        : 'No similar photos at this setting. Move the slider right to allow more differences.';
      list.replaceChildren(...groups.map(renderGroup));
      more.hidden = groups.length < limit;
    } catch (err) {
      if (mine !== generation) return;
      list.replaceChildren();
      more.hidden = true;
      status.textContent = `Similar photos could not be loaded: ${err.message}`;
    }
  }

  return { load };
}
