// The library views: people, events (with an event's best photos) and duplicate groups.

import {
  h,
  clear,
  uid,
  categoryLabel,
  formatRange,
  formatDateTime,
  formatBytes,
  plural,
  lazyImage,
  pagedList,
  confirmAction,
  announce,
} from './ui.js';
import { eventTitle, newestFirst, distinctTitles } from './event_titles.js';

/** Shows why a list could not be loaded; a 501 reads as "not available yet". */
function showLoadError(container, err, what) {
  const text = err.unavailable
    ? `${what} are not available yet in this version of the service.${err.detail ? ` (${err.detail})` : ''}`
    : `${what} could not be loaded: ${err.message}`;
  clear(
    container,
    h(
      'p',
      { class: err.unavailable ? 'notice unavailable' : 'notice error', role: 'status' },
      text,
    ),
  );
}

/**
 * A name with a Rename button that turns into a small form in place.
 * Enter saves, Escape gives up; `save` resolves when the service took the name.
 */
function renameable({ name, noun, save, display = (current) => current }) {
  const wrap = h('div', { class: 'renameable' });
  const showName = (current) => {
    const button = h(
      'button',
      {
        type: 'button',
        class: 'icon-button',
        'aria-label': `Rename ${noun} ${current}`,
        title: 'Rename',
        onclick: () => edit(current),
      },
      '✎',
    );
    clear(wrap, h('span', { class: 'name' }, display(current) || '(no name)'), button);
    return button;
  };
  const edit = (current) => {
    const inputId = uid('rename');
    const input = h('input', { id: inputId, type: 'text', value: current, autocomplete: 'off' });
    const cancel = () => showName(current).focus();
    const form = h(
      'form',
      {
        class: 'rename-form',
        onsubmit: async (e) => {
          e.preventDefault();
          const next = input.value;
          input.disabled = true;
          try {
            await save(next);
            showName(next).focus();
            announce(`Renamed to “${next}”.`);
          } catch (err) {
            input.disabled = false;
            announce(`Could not rename: ${err.message}`, 'error');
            input.focus();
          }
        },
      },
      h('label', { for: inputId, class: 'visually-hidden' }, `New name for ${noun} ${current}`),
      input,
      h('button', { type: 'submit', class: 'small primary' }, 'Save'),
      h('button', { type: 'button', class: 'small', onclick: cancel }, 'Cancel'),
    );
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        cancel();
      }
    });
    clear(wrap, form);
    input.focus();
    input.select();
  };
  showName(name);
  return wrap;
}

export function createPeopleView(api, root) {
  const list = h('ul', { class: 'grid people-grid', 'aria-label': 'People' });
  const status = h('div', { class: 'view-status', role: 'status' });
  clear(root, status, list);

  function renderPerson(person) {
    return h(
      'li',
      { class: 'card person', dataset: { personId: person.id } },
      lazyImage(
        api.url(`/api/thumb/person/${person.id}`),
        `Face of ${person.name || 'an unnamed person'}`,
        {
          width: 160,
          height: 160,
          className: 'thumb face',
        },
      ),
      renameable({
        name: person.name,
        noun: 'person',
        save: async (name) => {
          await api.post('/api/people/rename', { id: person.id, name });
          person.name = name;
        },
      }),
      h('p', { class: 'meta' }, plural(person.face_count ?? 0, 'face')),
    );
  }

  async function load() {
    status.textContent = 'Loading people…';
    try {
      const people = await api.get('/api/people');
      status.textContent = people.length
        ? `${plural(people.length, 'person', 'people')}, most photographed first.`
        : 'No people yet. Run “Detect faces” after scanning and analysing.';
      pagedList(list, people, renderPerson, { pageSize: 60, noun: 'people' });
    } catch (err) {
      list.replaceChildren();
      showLoadError(status, err, 'People');
    }
  }
  return { load };
}

export function createEventsView(api, root, viewer = null) {
  const list = h('ul', { class: 'grid events-grid', 'aria-label': 'Events' });
  const status = h('div', { class: 'view-status', role: 'status' });
  const overview = h('div', { class: 'events-overview' }, status, list);
  const detail = h('div', { class: 'event-detail', hidden: true });
  clear(root, overview, detail);
  let events = [];
  let titles = new Map();
  let openEvent = null;
  const titleOf = (event) => titles.get(event.id) || eventTitle(event);

  function renderEvent(event) {
    const label = categoryLabel(event.category);
    const title = titleOf(event);
    return h(
      'li',
      { class: 'card event', dataset: { eventId: event.id } },
      h(
        'button',
        {
          type: 'button',
          class: 'cover-button',
          'aria-label': `Open event ${title}: its best photos`,
          onclick: () => open(event),
        },
        lazyImage(api.url(`/api/thumb/event/${event.id}`), `Cover of ${title}`, {
          width: 320,
          height: 220,
          className: 'thumb cover',
        }),
      ),
      renameable({
        name: event.name,
        noun: 'event',
        // The folder name is what is stored and edited; the card shows it as a title.
        display: (name) => (name === event.name ? titleOf(event) : eventTitle({ ...event, name })),
        save: async (name) => {
          await api.post('/api/events/rename', { id: event.id, name });
          event.name = name;
          titles.set(event.id, eventTitle(event));
        },
      }),
      h(
        'p',
        { class: 'meta' },
        h('span', { class: 'badge category' }, label),
        ' ',
        h('span', { class: 'dates' }, formatRange(event.start_date, event.end_date)),
      ),
      h('p', { class: 'meta count' }, plural(event.photo_count ?? 0, 'photo')),
    );
  }

  async function load() {
    status.textContent = 'Loading events…';
    try {
      events = newestFirst(await api.get('/api/events'));
      titles = distinctTitles(events);
      status.textContent = events.length
        ? `${plural(events.length, 'event')}, newest first; undated photos form their own event.`
        : 'No events yet. Run “Group events” after scanning.';
      pagedList(list, events, renderEvent, { pageSize: 48, noun: 'events' });
      if (openEvent) {
        const fresh = events.find((e) => e.id === openEvent.id);
        if (fresh) await open(fresh, { keepFocus: true });
        else close();
      }
    } catch (err) {
      list.replaceChildren();
      showLoadError(status, err, 'Events');
    }
  }

  function close() {
    openEvent = null;
    detail.hidden = true;
    overview.hidden = false;
  }

  async function open(event, { keepFocus = false } = {}) {
    openEvent = event;
    const headingId = uid('event-heading');
    const back = h(
      'button',
      {
        type: 'button',
        class: 'back',
        onclick: () => {
          close();
          list.querySelector(`[data-event-id="${event.id}"] .cover-button`)?.focus();
        },
      },
      '← All events',
    );
    const photos = h('ul', { class: 'grid photo-grid', 'aria-labelledby': headingId });
    const info = h('div', { class: 'view-status', role: 'status' }, 'Loading photos…');
    clear(
      detail,
      back,
      h('h3', { id: headingId, tabindex: '-1' }, titleOf(event)),
      h(
        'p',
        { class: 'meta' },
        `${categoryLabel(event.category)} · ${formatRange(event.start_date, event.end_date)} · ${plural(event.photo_count ?? 0, 'photo')}`,
      ),
      info,
      photos,
    );
    overview.hidden = true;
    detail.hidden = false;
    if (!keepFocus) detail.querySelector('h3').focus();
    try {
      // Every photo of the event, best first, shown a page at a time.
      const rows = await api.get(`/api/events/${event.id}/photos?limit=-1`);
      info.textContent = rows.length
        ? `All ${plural(rows.length, 'photo')} of this event, best first. Open one to see it large.`
        : 'This event has no photos.';
      pagedList(photos, rows, (photo) => renderPhoto(photo, event, rows), {
        pageSize: 24,
        noun: 'photos',
      });
    } catch (err) {
      showLoadError(info, err, 'The photos of this event');
    }
  }

  function renderPhoto(photo, event, rows) {
    const selectId = uid('move-to');
    const others = events.filter((e) => e.id !== event.id);
    // No event is chosen until the user picks one: a move into the first event of
    // the list by a stray click would be easy to miss.
    const select = h(
      'select',
      { id: selectId, disabled: others.length === 0 },
      others.length
        ? [
            h('option', { value: '', selected: true }, 'Choose an event…'),
            ...others.map((e) => h('option', { value: String(e.id) }, titleOf(e))),
          ]
        : h('option', { value: '' }, 'No other event'),
    );
    const move = h(
      'button',
      {
        type: 'button',
        class: 'small',
        'aria-label': `Move ${photo.filename}`,
        disabled: others.length === 0,
        onclick: async () => {
          const target = events.find((e) => String(e.id) === select.value);
          if (!target) {
            announce('Choose the event to move the photo to first.', 'error');
            select.focus();
            return;
          }
          try {
            await api.post('/api/photos/move-event', { photo_id: photo.id, event_id: target.id });
            announce(`Moved ${photo.filename} to ${titleOf(target)}.`);
            await load();
          } catch (err) {
            announce(`Could not move the photo: ${err.message}`, 'error');
          }
        },
      },
      'Move',
    );
    const remove = h(
      'button',
      {
        type: 'button',
        class: 'small danger',
        'aria-label': `Delete ${photo.filename}…`,
        onclick: async () => {
          const sure = await confirmAction({
            title: 'Delete this photo?',
            message: `${photo.filename} will be removed from the disk for good (not moved to a trash folder) and taken out of the catalogue.`,
            detail: photo.path,
            confirmLabel: 'Delete from disk',
            cancelLabel: 'Keep the photo',
          });
          if (!sure) return;
          try {
            await api.delete(`/api/photos/${photo.id}`);
            announce(`Deleted ${photo.filename}.`);
            await load();
          } catch (err) {
            announce(`Could not delete the photo: ${err.message}`, 'error');
          }
        },
      },
      'Delete…',
    );
    return h(
      'li',
      { class: 'card photo', dataset: { photoId: photo.id } },
      viewer
        ? h(
            'button',
            {
              type: 'button',
              class: 'photo-open',
              'aria-label': `Open ${photo.filename} large`,
              onclick: () =>
                viewer.open(rows, rows.indexOf(photo), {
                  onClose: (shown) =>
                    detail.querySelector(`[data-photo-id="${shown?.id}"] .photo-open`)?.focus(),
                }),
            },
            lazyImage(api.url(`/api/thumb/photo/${photo.id}?size=300`), photo.filename, {
              width: 240,
              height: 180,
            }),
          )
        : lazyImage(api.url(`/api/thumb/photo/${photo.id}?size=300`), photo.filename, {
            width: 240,
            height: 180,
          }),
      h('p', { class: 'name', title: photo.path }, photo.filename),
      h(
        'p',
        { class: 'meta' },
        formatDateTime(photo.taken_at),
        ' · ',
        photo.quality_score === null || photo.quality_score === undefined
          ? 'not analysed'
          : `quality ${photo.quality_score}`,
      ),
      h(
        'div',
        { class: 'photo-actions' },
        h(
          'label',
          { for: selectId },
          'Move ',
          h('span', { class: 'visually-hidden' }, `${photo.filename} `),
          'to event',
        ),
        h('div', { class: 'inline' }, select, move),
        remove,
      ),
    );
  }

  return { load };
}

// The service keeps, of a group of copies, the one with the most pixels; among copies of
// one pixel count the larger file (less compressed), then the higher quality score. When
// every copy has the same pixel count the quality score alone decides. Among equals the one
// catalogued first (lowest id) stays. An unknown size or file size counts as 0, a photo
// not analysed as quality 0. `ruleKeeps` follows that rule member by member in id order,
// as the service does, so the page explains exactly the pick the service would make.
const pixelsOf = (p) =>
  Number.isInteger(p.width) && Number.isInteger(p.height) ? p.width * p.height : 0;
const bytesOf = (p) => (Number.isInteger(p.file_size) ? p.file_size : 0);
const qualityOf = (p) => (typeof p.quality_score === 'number' ? p.quality_score : 0);

/** The member the service's rule keeps, and whether the copies all have one pixel count. */
export function ruleKeeps(photos) {
  const byId = [...photos].sort((a, b) => a.id - b.id);
  const sameSize = byId.every((p) => pixelsOf(p) === pixelsOf(byId[0]));
  let best = byId[0];
  for (const m of byId.slice(1)) {
    if (sameSize) {
      if (qualityOf(m) > qualityOf(best)) best = m;
    } else if (pixelsOf(m) !== pixelsOf(best)) {
      if (pixelsOf(m) > pixelsOf(best)) best = m;
    } else if (bytesOf(m) !== bytesOf(best)) {
      if (bytesOf(m) > bytesOf(best)) best = m;
    } else if (qualityOf(m) > qualityOf(best)) {
      best = m;
    }
  }
  return { best, sameSize };
}

const sizeText = (p) => (pixelsOf(p) ? `${p.width} × ${p.height}` : 'an unknown size');
const quoted = (p) => `“${p.filename}”`;

/** Why the kept photo of a duplicate group is the one kept, in a sentence or two. */
export function bestReason(photos) {
  const best = photos.find((p) => p.is_best_in_group === 1);
  if (!best)
    return 'No photo of this group is marked to keep, so all of them count as duplicates when organising. Choose one below.';
  const { best: rule, sameSize } = ruleKeeps(photos);
  if (rule.id !== best.id) {
    return `Chosen by hand: ${quoted(best)} is kept, where the usual rule (most pixels, then the larger file, then the quality score) would keep ${quoted(rule)}.`;
  }
  const others = photos.filter((p) => p.id !== best.id);
  const analysed = photos.some((p) => typeof p.quality_score === 'number');
  const firstOfEquals = (what) =>
    analysed || what !== 'quality'
      ? 'the one catalogued first is kept.'
      : 'the one catalogued first is kept. Run “Analyse scenes” and “Find duplicates” again to choose by quality.';

  if (sameSize) {
    const lead = pixelsOf(best)
      ? `All copies are ${sizeText(best)}, so the quality score decides`
      : 'The copies’ pixel sizes are unknown, so the quality score decides';
    if (!analysed)
      return `${lead}, but the photos are not analysed yet, so they have no quality score; ${firstOfEquals('quality')}`;
    const next = Math.max(...others.map(qualityOf));
    if (qualityOf(best) > next)
      return `${lead}: ${qualityOf(best)} against ${next} for the next best copy.`;
    return `${lead}, and the best copies score the same (${qualityOf(best)}), so ${firstOfEquals('quality')}`;
  }

  const mostPixels = Math.max(...others.map(pixelsOf));
  if (pixelsOf(best) > mostPixels) {
    const next = others.find((p) => pixelsOf(p) === mostPixels);
    return `Kept because it has the most pixels: ${sizeText(best)}, against ${sizeText(next)} for the next largest copy.`;
  }
  const sameSizeAsBest = others.filter((p) => pixelsOf(p) === pixelsOf(best));
  const lead = `It shares the most pixels (${sizeText(best)}) with ${plural(sameSizeAsBest.length, 'other copy', 'other copies')}`;
  const largestFile = Math.max(...sameSizeAsBest.map(bytesOf));
  if (bytesOf(best) > largestFile) {
    // Rounded sizes can read the same; the exact byte counts then tell them apart.
    let [mine, theirs] = [formatBytes(bytesOf(best)), formatBytes(largestFile)];
    if (mine === theirs)
      [mine, theirs] = [
        `${bytesOf(best).toLocaleString('en')} bytes`,
        `${largestFile.toLocaleString('en')}`,
      ];
    return `${lead} and is kept as the larger file, the least compressed: ${mine} against ${theirs}.`;
  }
  const sameFile = sameSizeAsBest.filter((p) => bytesOf(p) === bytesOf(best));
  const nextQuality = Math.max(...sameFile.map(qualityOf));
  if (qualityOf(best) > nextQuality) {
    return `${lead}, with the same file size; it is kept for its higher quality score: ${qualityOf(best)} against ${nextQuality}.`;
  }
  return `${lead}, with the same file size and quality score, so ${firstOfEquals('size')}`;
}

/**
 * One member of a group shown beside the others: its picture (opening the viewer on the
 * group), the Best badge, its name, and `facts` as [label, value(photo)] pairs, each marked
 * where it differs from `best`'s (`isBest` marks it; copies kept by hand can be several).
 * `extra` adds terms to the list, `after` ends the tile.
 */
// What photos shown side by side are compared on, label and text of each; views that
// know more about their photos add facts around these.
export const COMPARED_FACTS = [
  ['Pixel size', (p) => (p.width && p.height ? `${p.width} × ${p.height}` : 'unknown')],
  ['File size', (p) => formatBytes(p.file_size)],
  ['Date', (p) => formatDateTime(p.taken_at)],
  [
    'Quality',
    (p) =>
      p.quality_score === null || p.quality_score === undefined
        ? 'not analysed'
        : String(p.quality_score),
  ],
];

export function comparedPhoto(
  api,
  viewer,
  photos,
  index,
  { best, isBest = photos[index] === best, facts, extra = [], after = null },
) {
  const photo = photos[index];
  const picture = lazyImage(api.url(`/api/thumb/photo/${photo.id}?size=300`), photo.filename, {
    width: 200,
    height: 150,
  });
  return h(
    'li',
    { class: `dup-photo${isBest ? ' best' : ''}`, dataset: { photoId: photo.id } },
    viewer
      ? h(
          'button',
          {
            type: 'button',
            class: 'photo-open',
            'aria-label': `Open ${photo.filename} large`,
            onclick: () => viewer.open(photos, index),
          },
          picture,
        )
      : picture,
    isBest ? h('span', { class: 'badge best-badge' }, 'Best') : null,
    h('p', { class: 'name', title: photo.path }, photo.filename),
    h(
      'dl',
      { class: 'compare' },
      facts.map(([label, value]) => {
        const text = value(photo);
        const differs = best && !isBest && value(best) !== text;
        return [
          h('dt', {}, label),
          h(
            'dd',
            { class: differs ? 'differs' : null, title: label === 'Folder' ? photo.path : null },
            text,
          ),
        ];
      }),
      extra,
    ),
    after,
  );
}

export function createDuplicatesView(api, root, viewer = null) {
  const list = h('ol', { class: 'dup-groups', 'aria-label': 'Duplicate groups' });
  const status = h('div', { class: 'view-status', role: 'status' });
  const more = h(
    'button',
    { type: 'button', class: 'more', hidden: true, onclick: () => load(limit + 20) },
    'Show more groups',
  );
  clear(root, status, list, more);
  let limit = 20;

  const FACTS = [
    ['Folder', (p) => p.folder || '—'],
    ...COMPARED_FACTS,
    ['Camera', (p) => p.camera_model || 'unknown'],
  ];

  function renderGroup(group) {
    const legendId = uid('dup-legend');
    const radioName = uid('keep');
    const best = group.photos.find((p) => p.is_best_in_group === 1) ?? null;
    const photos = group.photos.map((photo, index) => {
      const radioId = uid('keep-choice');
      const isBest = photo.is_best_in_group === 1;
      const radio = h('input', {
        type: 'radio',
        id: radioId,
        name: radioName,
        value: String(photo.id),
        checked: isBest,
        onchange: () => keep(group, photo),
      });
      return comparedPhoto(api, viewer, group.photos, index, {
        best,
        isBest,
        facts: FACTS,
        after: h(
          'div',
          { class: 'keep-choice' },
          radio,
          h('label', { for: radioId }, 'Keep this one'),
        ),
      });
    });
    return h(
      'li',
      { class: 'card dup-group', dataset: { groupId: group.group_id } },
      h(
        'fieldset',
        { 'aria-labelledby': legendId },
        h('legend', { id: legendId }, `Group ${group.group_id} · ${plural(group.count, 'photo')}`),
        h('p', { class: 'best-why' }, bestReason(group.photos)),
        h('ul', { class: 'dup-photos' }, photos),
      ),
    );
  }

  async function keep(group, chosen) {
    const others = group.photos.filter((p) => p.id !== chosen.id).map((p) => p.id);
    try {
      await api.post('/api/duplicates/keep', { keep_ids: [chosen.id], remove_ids: others });
      for (const photo of group.photos) photo.is_best_in_group = photo.id === chosen.id ? 1 : 0;
      const node = list.querySelector(`[data-group-id="${group.group_id}"]`);
      const fresh = renderGroup(group);
      node.replaceWith(fresh);
      fresh.querySelector(`[data-photo-id="${chosen.id}"] input`).focus();
      announce(`Keeping ${chosen.filename}; the others count as duplicates.`);
    } catch (err) {
      announce(`Could not change the choice: ${err.message}`, 'error');
      await load(limit);
    }
  }

  async function load(nextLimit = limit) {
    limit = nextLimit;
    status.textContent = 'Loading duplicate groups…';
    try {
      const groups = await api.get(`/api/duplicates/details?limit=${limit}`);
      status.textContent = groups.length
        ? `${plural(groups.length, 'group')}, largest first. The photo marked Best is kept in place; the others go to a Duplicates folder when organising.`
        : 'No duplicate groups. Run “Find duplicates” after scanning.';
      list.replaceChildren(...groups.map(renderGroup));
      more.hidden = groups.length < limit;
    } catch (err) {
      list.replaceChildren();
      more.hidden = true;
      showLoadError(status, err, 'Duplicate groups');
    }
  }

  return { load };
}
