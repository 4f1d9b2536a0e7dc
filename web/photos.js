// The photo grid: every catalogued photo, newest first, a page at a time, with
// thumbnails that load as they scroll into view and filters by event, person, year
// and category. A photo opens in the viewer with a click or Enter.

import { h, clear, uid, plural, formatDate, lazyImage, categoryLabel } from './ui.js';

export const PAGE_SIZE = 60;

const number = (n) => Number(n ?? 0).toLocaleString('en');

function select(label, name, choices) {
  const id = uid(`filter-${name}`);
  const node = h('select', { id, name }, h('option', { value: '' }, `Any ${label.toLowerCase()}`));
  const field = h('div', { class: 'field filter' }, h('label', { for: id }, label), node);
  const fill = (options) => {
    const keep = node.value;
    node.replaceChildren(
      h('option', { value: '' }, `Any ${label.toLowerCase()}`),
      ...options.map(([value, text]) => h('option', { value: String(value) }, text)),
    );
    node.value = options.some(([value]) => String(value) === keep) ? keep : '';
  };
  fill(choices);
  return { node, field, fill };
}

export function createPhotosView(api, root, viewer) {
  const filters = {
    event_id: select('Event', 'event_id', []),
    person_id: select('Person', 'person_id', []),
    year: select('Year', 'year', []),
    category: select('Category', 'category', []),
  };
  const form = h(
    'form',
    { class: 'filters', 'aria-label': 'Filter the photos', onsubmit: (e) => e.preventDefault() },
    Object.values(filters).map((f) => f.field),
  );
  const status = h('div', { class: 'view-status', role: 'status' });
  const grid = h('ul', { class: 'grid library-grid', 'aria-label': 'Photos' });
  const more = h('button', {
    type: 'button',
    class: 'more',
    hidden: true,
    onclick: () => loadNext(true),
  });
  clear(root, form, status, grid, more);

  let photos = [];
  let total = 0;
  let generation = 0;

  for (const f of Object.values(filters)) f.node.addEventListener('change', () => load());

  function query(offset) {
    const params = new URLSearchParams({ offset: String(offset), limit: String(PAGE_SIZE) });
    for (const [key, f] of Object.entries(filters)) if (f.node.value) params.set(key, f.node.value);
    return `/api/photos?${params}`;
  }

  function tile(photo, index) {
    return h(
      'li',
      { class: 'tile', dataset: { photoId: photo.id } },
      h(
        'button',
        {
          type: 'button',
          class: 'tile-button',
          'aria-label': `Open ${photo.filename}${photo.taken_at ? `, ${formatDate(photo.taken_at)}` : ''}`,
          onclick: () => openAt(index),
        },
        lazyImage(api.url(`/api/thumb/photo/${photo.id}?size=300`), photo.filename, {
          width: 200,
          height: 150,
          className: 'thumb tile-thumb',
        }),
        h(
          'span',
          { class: 'tile-caption' },
          h('span', { class: 'name' }, photo.filename),
          h('span', { class: 'meta' }, photo.taken_at ? formatDate(photo.taken_at) : 'No date'),
        ),
      ),
    );
  }

  function describe() {
    const filtered = Object.values(filters).some((f) => f.node.value);
    if (!total) {
      return filtered
        ? 'No photos match these filters.'
        : 'No photos yet. Scan a folder on the Steps page first.';
    }
    return `Showing ${number(photos.length)} of ${number(total)} ${filtered ? 'matching ' : ''}${total === 1 ? 'photo' : 'photos'}, newest first.`;
  }

  async function loadNext(keepFocus = false) {
    const mine = generation;
    more.disabled = true;
    try {
      const page = await api.get(query(photos.length));
      if (mine !== generation) return photos;
      const first = photos.length;
      total = page.total;
      photos = photos.concat(page.photos);
      grid.append(...page.photos.map((p, i) => tile(p, first + i)));
      status.textContent = describe();
      more.hidden = photos.length >= total;
      more.textContent = `Show ${Math.min(PAGE_SIZE, total - photos.length)} more photos (${number(total - photos.length)} left)`;
      if (keepFocus) grid.children[first]?.querySelector('button')?.focus();
    } catch (err) {
      status.textContent = `The photos could not be loaded: ${err.message}`;
    } finally {
      more.disabled = false;
    }
    return photos;
  }

  function openAt(index) {
    viewer.open(photos, index, {
      count: total,
      more: () => loadNext(),
      onClose: (photo) => grid.querySelector(`[data-photo-id="${photo?.id}"] button`)?.focus(),
    });
  }

  async function loadFilters() {
    const [events, people, facets] = await Promise.all([
      api.get('/api/events').catch(() => []),
      api.get('/api/people').catch(() => []),
      api.get('/api/library/facets').catch(() => ({ years: [], categories: [] })),
    ]);
    filters.event_id.fill(
      events.map((e) => [
        e.id,
        `${e.name || '(no name)'} (${plural(e.photo_count ?? 0, 'photo')})`,
      ]),
    );
    filters.person_id.fill(
      people.map((p) => [p.id, `${p.name || '(no name)'} (${plural(p.face_count ?? 0, 'face')})`]),
    );
    filters.year.fill(facets.years.map((y) => [y.year, `${y.year} (${number(y.count)})`]));
    filters.category.fill(
      facets.categories.map((c) => [
        c.category,
        `${categoryLabel(c.category)} (${number(c.count)})`,
      ]),
    );
    for (const f of Object.values(filters)) f.field.hidden = f.node.options.length <= 1;
  }

  async function load() {
    generation += 1;
    photos = [];
    total = 0;
    grid.replaceChildren();
    more.hidden = true;
    status.textContent = 'Loading photos…';
    await loadNext();
  }

  async function loadAll() {
    await loadFilters();
    await load();
  }

  return { load: loadAll, filters };
}
