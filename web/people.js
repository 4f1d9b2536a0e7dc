// The People view: the list of people (select several to merge them, hide and show),
// one person's page (their photos, and a grid of their faces to move, refuse or make the
// cover), and the review of faces that have no person yet. Every correction is one request
// to the service; an Undo button in a toast takes it back.

import { h, clear, uid, plural, lazyImage, announce } from './ui.js';
import { renameable, showLoadError } from './library.js';

const PHOTO_PAGE = 24;
const REVIEW_PAGE = 200;

export function createPeopleView(api, root, { changed = () => {} } = {}) {
  let mode = { name: 'list' };
  let showHidden = false;

  const faceImage = (face, alt) =>
    lazyImage(api.url(`/api/thumb/face/${face.id}`), alt, {
      width: 96,
      height: 96,
      className: 'thumb face',
    });

  /** Runs one correction; then the toast with Undo, and the views refresh. */
  async function edit(what, path, body) {
    try {
      await api.post(path, body);
    } catch (err) {
      announce(`Could not ${what.toLowerCase()}: ${err.message}`, 'error');
      return false;
    }
    undoToast(`${what}.`);
    changed();
    await render();
    return true;
  }

  function undoToast(text) {
    const region = document.getElementById('toast');
    const undo = h('button', { type: 'button', class: 'small undo' }, 'Undo');
    const item = h('p', { class: 'toast people-edit' }, text, ' ', undo);
    undo.addEventListener('click', async () => {
      undo.disabled = true;
      try {
        const reply = await api.post('/api/people/undo', {});
        item.remove();
        announce(`Undone: ${reply.undone}.`);
        changed();
        await render();
      } catch (err) {
        item.remove();
        announce(`Could not undo: ${err.message}`, 'error');
      }
    });
    region.append(item);
    setTimeout(() => item.remove(), 15000);
  }

  // --- The list of people ---

  async function renderList() {
    const status = h('div', { class: 'view-status', role: 'status' }, 'Loading people…');
    clear(root, status);
    let people;
    try {
      people = await api.get('/api/people/details');
    } catch (err) {
      showLoadError(status, err, 'People');
      return;
    }
    const hiddenCount = people.filter((p) => p.hidden).length;
    const shown = people.filter((p) => showHidden || !p.hidden);
    const selected = new Set();

    const into = h('select', { id: uid('merge-into') });
    const merge = h(
      'button',
      { type: 'button', class: 'small primary', disabled: true },
      'Merge selected',
    );
    const mergeBar = h(
      'div',
      { class: 'people-toolbar', hidden: true },
      h('label', { for: into.id }, 'Keep the name of'),
      into,
      merge,
    );
    const updateMerge = () => {
      const chosen = shown.filter((p) => selected.has(p.id));
      mergeBar.hidden = chosen.length < 2;
      merge.disabled = chosen.length < 2;
      const keep = Number(into.value);
      into.replaceChildren(
        ...chosen.map((p) =>
          h('option', { value: String(p.id), selected: p.id === keep }, p.name || '(no name)'),
        ),
      );
    };
    merge.addEventListener('click', () => {
      const target = Number(into.value);
      const ids = [...selected].filter((id) => id !== target);
      edit(`Merged ${plural(ids.length + 1, 'person', 'people')}`, '/api/people/merge', {
        ids,
        into: target,
      });
    });

    const toggleHidden = h('input', {
      type: 'checkbox',
      id: uid('show-hidden'),
      checked: showHidden,
    });
    toggleHidden.addEventListener('change', () => {
      showHidden = toggleHidden.checked;
      render();
    });
    const review = h('button', { type: 'button', class: 'small' }, 'Review unnamed faces');
    review.addEventListener('click', () => open({ name: 'review' }));

    const list = h('ul', { class: 'grid people-grid', 'aria-label': 'People' });
    for (const person of shown) {
      const label = person.name || 'an unnamed person';
      const pick = h('input', { type: 'checkbox', 'aria-label': `Select ${label}` });
      pick.addEventListener('change', () => {
        if (pick.checked) selected.add(person.id);
        else selected.delete(person.id);
        updateMerge();
      });
      list.append(
        h(
          'li',
          {
            class: `card person${person.hidden ? ' hidden-person' : ''}`,
            dataset: { personId: person.id },
          },
          h(
            'div',
            { class: 'person-pick' },
            pick,
            person.hidden ? h('span', { class: 'tag' }, 'hidden') : null,
          ),
          h(
            'button',
            {
              type: 'button',
              class: 'cover-button',
              'aria-label': `Open ${label}`,
              onclick: () => open({ name: 'person', id: person.id }),
            },
            lazyImage(
              api.url(`/api/thumb/person/${person.id}?v=${person.cover_face_id ?? ''}`),
              `Face of ${label}`,
              {
                width: 160,
                height: 160,
                className: 'thumb face',
              },
            ),
          ),
          renameable({
            name: person.name,
            noun: 'person',
            save: async (name) => {
              await api.post('/api/people/rename', { id: person.id, name });
              person.name = name;
              undoToast(`Renamed to “${name}”.`);
              changed();
            },
          }),
          h('p', { class: 'meta' }, plural(person.face_count ?? 0, 'face')),
        ),
      );
    }
    status.textContent = people.length
      ? `${plural(shown.length, 'person', 'people')}, most photographed first.${hiddenCount && !showHidden ? ` ${hiddenCount} hidden.` : ''}`
      : 'No people yet. Run “Detect faces” after scanning and analysing.';
    clear(
      root,
      h(
        'div',
        { class: 'people-toolbar' },
        h('label', { class: 'check' }, toggleHidden, ' Show hidden people'),
        review,
      ),
      mergeBar,
      status,
      list,
    );
  }

  // --- One person ---

  async function renderPerson(id) {
    const status = h('div', { class: 'view-status', role: 'status' }, 'Loading…');
    const back = h(
      'button',
      { type: 'button', class: 'small', onclick: () => open({ name: 'list' }) },
      '← All people',
    );
    clear(root, back, status);
    let person, faces, others;
    try {
      const people = await api.get('/api/people/details');
      person = people.find((p) => p.id === id);
      if (!person) {
        status.textContent = 'This person is no longer in the catalogue.';
        return;
      }
      others = people.filter((p) => p.id !== id);
      faces = await api.get(`/api/people/${id}/faces`);
    } catch (err) {
      showLoadError(status, err, 'This person');
      return;
    }
    const name = person.name || '(no name)';
    const hide = h(
      'button',
      {
        type: 'button',
        class: 'small',
        onclick: () =>
          edit(person.hidden ? `Showed ${name}` : `Hid ${name}`, '/api/people/hide', {
            id,
            hidden: !person.hidden,
          }),
      },
      person.hidden ? 'Show this person' : 'Hide this person',
    );

    // The faces, with multi-select.
    const selected = new Set();
    const grid = h('ul', { class: 'face-grid', 'aria-label': `Faces of ${name}` });
    const actions = faceActions(others, () => [...selected], {
      cover: (faceId) =>
        edit(`Made the cover of ${name}`, '/api/people/cover', { person_id: id, face_id: faceId }),
    });
    for (const face of faces) {
      const tile = h(
        'button',
        {
          type: 'button',
          class: 'face-tile',
          'aria-pressed': 'false',
          'aria-label': `Face ${face.id}${face.source === 'user' ? ', confirmed' : ''}${face.id === person.cover_face_id ? ', cover' : ''}`,
          dataset: { faceId: face.id },
        },
        faceImage(face, ''),
        face.id === person.cover_face_id ? h('span', { class: 'tag' }, 'cover') : null,
      );
      tile.addEventListener('click', () => {
        if (selected.has(face.id)) selected.delete(face.id);
        else selected.add(face.id);
        tile.setAttribute('aria-pressed', String(selected.has(face.id)));
        actions.update();
      });
      grid.append(h('li', {}, tile));
    }

    // The photos, newest first, a page at a time.
    const photos = h('ul', {
      class: 'grid photo-grid person-photos',
      'aria-label': `Photos of ${name}`,
    });
    const more = h('button', { type: 'button', class: 'more' });
    let offset = 0;
    const nextPhotos = async () => {
      const page = await api.get(`/api/people/${id}/photos?offset=${offset}&limit=${PHOTO_PAGE}`);
      for (const p of page.photos) {
        photos.append(
          h(
            'li',
            { class: 'card', dataset: { photoId: p.id } },
            lazyImage(api.url(`/api/thumb/photo/${p.id}?size=300`), p.filename, {
              width: 230,
              height: 172,
            }),
            h('p', { class: 'meta' }, p.taken_at ? p.taken_at.replace('T', ' ') : 'No date'),
          ),
        );
      }
      offset += page.photos.length;
      more.hidden = offset >= page.total;
      more.textContent = `Show more photos (${page.total - offset} left)`;
      return page.total;
    };
    more.addEventListener('click', nextPhotos);

    clear(
      root,
      back,
      h('div', { class: 'person-head' }, h('h3', { class: 'person-name' }, name), hide),
      h('h4', {}, plural(faces.length, 'face')),
      actions.node,
      grid,
      h('h4', {}, 'Photos'),
      photos,
      more,
    );
    await nextPhotos().catch((err) => showLoadError(photos, err, 'Photos'));
  }

  /** The bar of actions on the selected faces: move, new person, not this person, cover. */
  function faceActions(people, chosen, { cover = null } = {}) {
    const target = h('select', { id: uid('move-to'), 'aria-label': 'Move to person' });
    target.append(
      ...people.map((p) => h('option', { value: String(p.id) }, p.name || `(no name) #${p.id}`)),
    );
    const move = h('button', { type: 'button', class: 'small' }, 'Move');
    const newName = h('input', {
      type: 'text',
      placeholder: 'New person’s name',
      'aria-label': 'New person’s name',
    });
    const create = h('button', { type: 'button', class: 'small' }, 'New person');
    const reject = h('button', { type: 'button', class: 'small' }, 'Not this person');
    const makeCover = h('button', { type: 'button', class: 'small' }, 'Set as cover');
    move.addEventListener('click', () =>
      edit(`Moved ${plural(chosen().length, 'face')}`, '/api/faces/assign', {
        face_ids: chosen(),
        person_id: Number(target.value),
      }),
    );
    create.addEventListener('click', () =>
      edit(`Moved ${plural(chosen().length, 'face')} to ${newName.value}`, '/api/faces/assign', {
        face_ids: chosen(),
        new_person: newName.value,
      }),
    );
    reject.addEventListener('click', () =>
      edit(`Took ${plural(chosen().length, 'face')} away`, '/api/faces/unassign', {
        face_ids: chosen(),
      }),
    );
    makeCover.addEventListener('click', () => cover(chosen()[0]));
    const node = h(
      'div',
      { class: 'people-toolbar face-actions' },
      target,
      move,
      newName,
      create,
      reject,
      cover ? makeCover : null,
    );
    const update = () => {
      const n = chosen().length;
      for (const b of [move, create, reject]) b.disabled = n === 0;
      move.disabled = n === 0 || people.length === 0;
      makeCover.disabled = n !== 1;
    };
    update();
    return { node, update };
  }

  // --- The faces without a person ---

  async function renderReview() {
    const status = h('div', { class: 'view-status', role: 'status' }, 'Loading faces…');
    const back = h(
      'button',
      { type: 'button', class: 'small', onclick: () => open({ name: 'list' }) },
      '← All people',
    );
    clear(root, back, status);
    let page, people;
    try {
      [page, people] = await Promise.all([
        api.get(`/api/faces/unassigned?offset=0&limit=${REVIEW_PAGE}`),
        api.get('/api/people/details'),
      ]);
    } catch (err) {
      showLoadError(status, err, 'Unnamed faces');
      return;
    }
    status.textContent = page.total
      ? `${plural(page.total, 'face')} without a person, likely the same person side by side. Arrows move, Enter assigns the group, N leaves a face out.`
      : 'Every face has a person.';
    const groups = new Map();
    for (const face of page.faces) {
      if (!groups.has(face.group)) groups.set(face.group, []);
      groups.get(face.group).push(face);
    }
    const tiles = [];
    const sections = [];
    for (const [group, faces] of groups) {
      const out = new Set();
      const chosen = () => faces.filter((f) => !out.has(f.id)).map((f) => f.id);
      const actions = faceActions(people, chosen);
      const grid = h('ul', { class: 'face-grid', 'aria-label': `Group ${group + 1}` });
      for (const face of faces) {
        const tile = h(
          'button',
          {
            type: 'button',
            class: 'face-tile',
            'aria-pressed': 'true',
            'aria-label': `Face ${face.id}`,
            dataset: { faceId: face.id },
          },
          faceImage(face, ''),
        );
        const toggle = () => {
          if (out.has(face.id)) out.delete(face.id);
          else out.add(face.id);
          tile.setAttribute('aria-pressed', String(!out.has(face.id)));
          actions.update();
        };
        tile.addEventListener('click', toggle);
        tile.addEventListener('keydown', (e) => {
          const at = tiles.indexOf(tile);
          if (e.key === 'ArrowRight' || e.key === 'ArrowDown')
            tiles[Math.min(at + 1, tiles.length - 1)].focus();
          else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') tiles[Math.max(at - 1, 0)].focus();
          else if (e.key === 'n' || e.key === 'N') toggle();
          else if (e.key === 'Enter') actions.node.querySelector('button').click();
          else return;
          e.preventDefault();
        });
        tiles.push(tile);
        grid.append(h('li', {}, tile));
      }
      sections.push(
        h(
          'section',
          { class: 'review-group', dataset: { group } },
          h('h4', {}, `Group ${group + 1}: ${plural(faces.length, 'face')}`),
          actions.node,
          grid,
        ),
      );
    }
    clear(root, back, h('h3', {}, 'Unnamed faces'), status, ...sections);
    tiles[0]?.focus();
  }

  function render() {
    if (mode.name === 'person') return renderPerson(mode.id);
    if (mode.name === 'review') return renderReview();
    return renderList();
  }

  function open(next) {
    mode = next;
    return render();
  }

  return { load: render, open };
}
