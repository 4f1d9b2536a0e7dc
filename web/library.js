// The library views: events (with an event's best photos) and duplicate groups, and the
// pieces the People view (people.js) shares with them.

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
export function showLoadError(container, err, what) {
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
export function renameable({ name, noun, save, open = null, display = (current) => current }) {
  const wrap = h('div', { class: 'renameable' });
  // With `open`, the name itself is a button that opens what it names.
  const nameNode = (current) =>
    open
      ? h(
          'button',
          { type: 'button', class: 'name name-button', onclick: open },
          current || '(no name)',
        )
      : h('span', { class: 'name' }, current || '(no name)');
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
    clear(wrap, nameNode(display(current)), button);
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
        open: () => open(event),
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

// What a duplicate group's tier means, as its heading says it. The service decides the
// tier, which copy to keep and why (`reason`); the page only shows them.
const TIER_LABELS = {
  identical: 'identical files',
  same_picture: 'the same picture',
};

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

  function renderGroup(group, position) {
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
        h(
          'legend',
          { id: legendId },
          `Group ${position + 1} · ${plural(group.count, 'photo')}${
            TIER_LABELS[group.tier] ? ` · ${TIER_LABELS[group.tier]}` : ''
          }`,
        ),
        h('p', { class: 'best-why' }, group.reason ?? ''),
        h('ul', { class: 'dup-photos' }, photos),
      ),
    );
  }

  async function keep(group, chosen) {
    const others = group.photos.filter((p) => p.id !== chosen.id).map((p) => p.id);
    try {
      await api.post('/api/duplicates/keep', { keep_ids: [chosen.id], remove_ids: others });
      // The service words the reason for the new choice; the group is shown as it now is.
      const groups = await api.get(`/api/duplicates/details?limit=${limit}`);
      const updated = groups.find((g) => g.group_id === group.group_id);
      if (!updated) {
        await load(limit);
        return;
      }
      const node = list.querySelector(`[data-group-id="${group.group_id}"]`);
      const fresh = renderGroup(updated, [...list.children].indexOf(node));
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
      list.replaceChildren(...groups.map((group, position) => renderGroup(group, position)));
      more.hidden = groups.length < limit;
    } catch (err) {
      list.replaceChildren();
      more.hidden = true;
      showLoadError(status, err, 'Duplicate groups');
    }
  }

  return { load };
}
