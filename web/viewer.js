// The photo viewer: a large rendition through the thumbnail route, the photo's facts
// beside it, arrow keys (and buttons) to step through the list it was opened from,
// Escape to close. One viewer serves every view that shows photos.

import { h, clear, formatDateTime, formatBytes, categoryLabel } from './ui.js';

// The box side asked of the thumbnail route for the large rendition.
export const VIEWER_SIZE = 1600;

function camera(photo) {
  const make = (photo.camera_make || '').trim();
  const model = (photo.camera_model || '').trim();
  if (!make && !model) return 'Unknown';
  // Many cameras repeat the make in the model name.
  return model.toLowerCase().startsWith(make.toLowerCase()) ? model : `${make} ${model}`.trim();
}

// The place's name where the service knows it, with the position in small print.
function place(photo) {
  if (typeof photo.gps_lat !== 'number' || typeof photo.gps_lon !== 'number')
    return 'No position recorded';
  const lat = `${Math.abs(photo.gps_lat).toFixed(5)}° ${photo.gps_lat >= 0 ? 'N' : 'S'}`;
  const lon = `${Math.abs(photo.gps_lon).toFixed(5)}° ${photo.gps_lon >= 0 ? 'E' : 'W'}`;
  if (!photo.place) return `${lat}, ${lon}`;
  return [
    h('span', { class: 'place-name' }, photo.place),
    ' ',
    h('span', { class: 'coordinates' }, `(${lat}, ${lon})`),
  ];
}

function pixels(photo) {
  return photo.width && photo.height ? `${photo.width} × ${photo.height} px` : 'size unknown';
}

export function createViewer(api) {
  const image = h('img', { class: 'viewer-image', alt: '' });
  const title = h('h2', { class: 'viewer-title', id: 'viewer-title' });
  const position = h('p', { class: 'viewer-position', 'aria-live': 'polite' });
  const facts = h('dl', { class: 'viewer-facts' });
  const prev = h(
    'button',
    {
      type: 'button',
      class: 'viewer-prev',
      'aria-label': 'Previous photo',
      onclick: () => step(-1),
    },
    '‹',
  );
  const next = h(
    'button',
    { type: 'button', class: 'viewer-next', 'aria-label': 'Next photo', onclick: () => step(1) },
    '›',
  );
  const close = h(
    'button',
    {
      type: 'button',
      class: 'viewer-close',
      'aria-label': 'Close the viewer',
      onclick: () => dialog.close(),
    },
    '×',
  );
  const dialog = h(
    'dialog',
    { class: 'viewer', 'aria-labelledby': 'viewer-title' },
    h('div', { class: 'viewer-stage' }, prev, h('figure', { class: 'viewer-figure' }, image), next),
    h('aside', { class: 'viewer-side' }, close, title, position, facts),
  );
  document.body.append(dialog);

  let list = [];
  let index = 0;
  let total = 0;
  let loadMore = null;
  let returnFocus = null;
  let shown = 0;

  dialog.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft') {
      e.preventDefault();
      step(-1);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      step(1);
    }
  });
  dialog.addEventListener('close', () => {
    image.removeAttribute('src');
    returnFocus?.(list[index]);
  });

  async function step(delta) {
    let target = index + delta;
    if (target >= list.length && loadMore && list.length < total) {
      list = await loadMore();
    }
    if (target < 0 || target >= list.length) return;
    index = target;
    await show();
  }

  function fact(label, value) {
    return [h('dt', {}, label), h('dd', {}, value)];
  }

  async function show() {
    const photo = list[index];
    const ticket = (shown += 1);
    dialog.dataset.photoId = String(photo.id);
    title.textContent = photo.filename;
    position.textContent = `Photo ${index + 1} of ${total}`;
    prev.disabled = index === 0;
    next.disabled = index + 1 >= total;
    image.alt = photo.filename;
    image.src = api.url(`/api/thumb/photo/${photo.id}?size=${VIEWER_SIZE}`);
    clear(
      facts,
      fact('Date', formatDateTime(photo.taken_at)),
      fact('Size', `${pixels(photo)} · ${formatBytes(photo.file_size)}`),
      fact('Path', h('code', {}, photo.path)),
    );
    // The camera and place are in the photo's full record; until it is in, the list is
    // marked busy, so that assistive technology (and anyone reading it) waits for the rest.
    facts.setAttribute('aria-busy', 'true');
    try {
      const full = await api.get(`/api/photos/${photo.id}`);
      if (ticket !== shown) return;
      clear(
        facts,
        fact('Date', formatDateTime(full.taken_at)),
        fact('Camera', camera(full)),
        fact('Place', place(full)),
        fact('Size', `${pixels(full)} · ${formatBytes(full.file_size)}`),
        fact(
          'Event',
          full.event_name
            ? `${full.event_name} (${categoryLabel(full.event_category)})`
            : 'Not in an event',
        ),
        fact('Path', h('code', {}, full.path)),
      );
    } catch (err) {
      if (ticket === shown)
        facts.append(...fact('Note', `More facts could not be loaded: ${err.message}`));
    } finally {
      if (ticket === shown) facts.setAttribute('aria-busy', 'false');
    }
  }

  /**
   * Opens the viewer on photos[at]. `count` is how many photos the list has in all;
   * `more` loads the next page and resolves with the longer list; `onClose` is given
   * the photo shown last, to put the focus back on it.
   */
  async function open(photos, at, { count = photos.length, more = null, onClose = null } = {}) {
    list = photos;
    index = at;
    total = count;
    loadMore = more;
    returnFocus = onClose;
    if (!dialog.open) dialog.showModal();
    await show();
    close.focus();
  }

  return { open, node: dialog };
}
