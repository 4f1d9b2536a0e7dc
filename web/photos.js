// The photo grid: every catalogued photo, newest first, a page at a time, with
// thumbnails that load as they scroll into view and filters by event, person, year
// and category. Each filter offers only the choices that show photos under the
// others. Words typed in the search field above turn the grid into the photos that
// best match them, under the same filters, in the same tiles. A photo opens in the
// viewer with a click or Enter.

import { h, clear, uid, number, plural, formatDate, lazyImage, categoryLabel } from './ui.js';
import { createSearchBox, relevantCount, SEARCH_FETCH } from './search.js';

export const PAGE_SIZE = 60;

function select(label, name) {
  const id = uid(`filter-${name}`);
  const any = () => h('option', { value: '' }, `Any ${label.toLowerCase()}`);
  const node = h('select', { id, name }, any());
  const field = h('div', { class: 'field filter' }, h('label', { for: id }, label), node);
  const fill = (options) => {
    const keep = node.value;
    node.replaceChildren(
      any(),
      ...options.map(([value, text]) => h('option', { value: String(value) }, text)),
    );
    node.value = options.some(([value]) => String(value) === keep) ? keep : '';
  };
  return { node, field, fill };
}

export function createPhotosView(api, root, viewer, searchRoot = null) {
  const filters = {
    event_id: select('Event', 'event_id'),
    person_id: select('Person', 'person_id'),
    year: select('Year', 'year'),
    category: select('Category', 'category'),
  };
  const clearFilters = h(
    'button',
    {
      type: 'button',
      class: 'small clear-filters',
      hidden: true,
      onclick: () => {
        for (const f of Object.values(filters)) f.node.value = '';
        changed();
        filters.event_id.node.focus();
      },
    },
    'Clear filters',
  );
  const form = h(
    'form',
    { class: 'filters', 'aria-label': 'Filter the photos', onsubmit: (e) => e.preventDefault() },
    Object.values(filters).map((f) => f.field),
    h('div', { class: 'filter-actions' }, clearFilters),
  );
  const status = h('div', { class: 'view-status', role: 'status' });
  const grid = h('ul', { class: 'grid library-grid', 'aria-label': 'Photos' });
  const more = h('button', {
    type: 'button',
    class: 'more',
    hidden: true,
    onclick: () => loadNext(true),
  });
  const box = createSearchBox({
    onSearch: (words) => {
      query = words;
      load();
    },
    onClear: () => {
      query = null;
      load();
    },
    onEmpty: () => {
      status.textContent =
        'Type a few words to search for, such as “birthday cake” or “snowy mountain”.';
    },
  });
  if (searchRoot) clear(searchRoot, box.form);
  clear(root, form, status, grid, more);

  let photos = [];
  let total = 0;
  let generation = 0;
  // The search in force, or null while browsing: its words, its ranked hits and how
  // many of them count as matches.
  let query = null;
  let found = null;
  let searched = false;

  for (const f of Object.values(filters)) f.node.addEventListener('change', () => changed());

  const filtered = () => Object.values(filters).some((f) => f.node.value);

  function filterParams(params = new URLSearchParams()) {
    for (const [key, f] of Object.entries(filters)) if (f.node.value) params.set(key, f.node.value);
    return params;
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
    if (found) {
      const { relevant } = found;
      if (!total)
        return filtered()
          ? `No analysed photo among the filtered ones matches “${query}”.`
          : 'No analysed photos to search yet. Run “Analyse scenes” on the Steps page first.';
      const among = filtered() ? ' among the filtered photos' : '';
      const beyond =
        photos.length > relevant
          ? `; ${number(photos.length - relevant)} less likely ${photos.length - relevant === 1 ? 'match' : 'matches'} below them`
          : '';
      return `${plural(relevant, 'photo')} best ${relevant === 1 ? 'matches' : 'match'} “${query}”${among}, best match first${beyond}.`;
    }
    if (!total) {
      return filtered()
        ? 'No photos match these filters.'
        : 'No photos yet. Scan a folder on the Steps page first.';
    }
    return `Showing ${number(photos.length)} of ${number(total)} ${filtered() ? 'matching ' : ''}${total === 1 ? 'photo' : 'photos'}, newest first.`;
  }

  // The next page: of the service's listing while browsing, of the ranked hits while
  // searching (matches first, then a page at a time past the cut-off).
  async function nextPage() {
    if (found) {
      const { hits, relevant } = found;
      const step =
        photos.length < relevant ? Math.min(PAGE_SIZE, relevant - photos.length) : PAGE_SIZE;
      return hits.slice(photos.length, photos.length + step);
    }
    const params = filterParams(
      new URLSearchParams({ offset: String(photos.length), limit: String(PAGE_SIZE) }),
    );
    const page = await api.get(`/api/photos?${params}`);
    total = page.total;
    return page.photos;
  }

  function describeMore() {
    const left = total - photos.length;
    if (found && photos.length < found.relevant) {
      const n = Math.min(PAGE_SIZE, found.relevant - photos.length);
      return `Show ${plural(n, 'more match', 'more matches')}`;
    }
    if (found) return `Show ${number(Math.min(PAGE_SIZE, left))} less likely matches`;
    return `Show ${Math.min(PAGE_SIZE, left)} more photos (${number(left)} left)`;
  }

  async function loadNext(keepFocus = false) {
    const mine = generation;
    more.disabled = true;
    try {
      const next = await nextPage();
      if (mine !== generation) return photos;
      const first = photos.length;
      photos = photos.concat(next);
      grid.append(...next.map((p, i) => tile(p, first + i)));
      status.textContent = describe();
      more.hidden = photos.length >= total;
      more.textContent = describeMore();
      if (keepFocus) grid.children[first]?.querySelector('button')?.focus();
    } catch (err) {
      if (mine === generation)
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

  // The choices of each filter, counted under the other filters.
  async function loadFilters() {
    let facets;
    try {
      facets = await api.get(`/api/library/facets?${filterParams()}`);
    } catch {
      return;
    }
    filters.event_id.fill(
      facets.events.map((e) => [e.id, `${e.name || '(no name)'} (${number(e.count)})`]),
    );
    filters.person_id.fill(
      facets.people.map((p) => [p.id, `${p.name || '(no name)'} (${number(p.count)})`]),
    );
    filters.year.fill(facets.years.map((y) => [y.year, `${y.year} (${number(y.count)})`]));
    filters.category.fill(
      facets.categories.map((c) => [
        c.category,
        `${categoryLabel(c.category)} (${number(c.count)})`,
      ]),
    );
    for (const f of Object.values(filters))
      f.field.hidden = f.node.options.length <= 1 && !f.node.value;
    clearFilters.hidden = !filtered();
  }

  async function search(mine) {
    box.setBusy(true);
    status.textContent = searched
      ? 'Searching…'
      : 'Searching… The first search loads the scene model and every photo’s analysis, which can take a little while.';
    try {
      const params = filterParams(new URLSearchParams({ q: query, limit: String(SEARCH_FETCH) }));
      const hits = await api.get(`/api/search?${params}`);
      if (mine !== generation) return;
      searched = true;
      found = { hits, relevant: relevantCount(hits) };
      total = hits.length;
      await loadNext();
    } catch (err) {
      if (mine !== generation) return;
      status.textContent =
        err.status === 503
          ? `Search needs the scene model, which is not installed: ${err.message}`
          : `Search failed: ${err.message}`;
    } finally {
      if (mine === generation) box.setBusy(false);
    }
  }

  async function load() {
    generation += 1;
    const mine = generation;
    photos = [];
    total = 0;
    found = null;
    grid.replaceChildren();
    grid.setAttribute('aria-label', query ? `Photos matching “${query}”` : 'Photos');
    more.hidden = true;
    if (query) return search(mine);
    status.textContent = 'Loading photos…';
    await loadNext();
  }

  async function changed() {
    clearFilters.hidden = !filtered();
    await Promise.all([loadFilters(), load()]);
  }

  async function loadAll() {
    await loadFilters();
    await load();
  }

  return {
    load: loadAll,
    filters,
    search: (words) => {
      box.input.value = words;
      box.form.requestSubmit();
    },
  };
}
