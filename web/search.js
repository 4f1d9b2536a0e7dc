// Finding photos by words: a search box above the photo grid. The words are compared
// with what the scene analysis saw in every analysed photo; the best matches come
// first, each with its score, and open in the viewer.

import { h, clear, uid, lazyImage, plural, formatDate } from './ui.js';

export const SEARCH_LIMIT = 60;

/** The score as the page shows it: the cosine with two decimals. */
export function formatScore(score) {
  return typeof score === 'number' ? score.toFixed(2) : '—';
}

export function createSearchBox(api, root, viewer = null) {
  const inputId = uid('search-text');
  const input = h('input', {
    type: 'search',
    id: inputId,
    name: 'q',
    placeholder: 'for example: dog on the beach',
    autocomplete: 'off',
    spellcheck: false,
  });
  const submit = h('button', { type: 'submit', class: 'primary' }, 'Search');
  const reset = h(
    'button',
    { type: 'button', hidden: true, onclick: () => clearResults(true) },
    'Clear search',
  );
  const form = h(
    'form',
    {
      class: 'search-box',
      role: 'search',
      'aria-label': 'Find photos by words',
      onsubmit: (e) => {
        e.preventDefault();
        run(input.value);
      },
    },
    h('label', { for: inputId }, 'Find photos by words'),
    h('div', { class: 'inline' }, input, submit, reset),
  );
  const status = h('div', { class: 'view-status search-status', role: 'status' });
  const grid = h('ul', { class: 'grid search-grid', 'aria-label': 'Search results', hidden: true });
  clear(root, form, status, grid);

  let searched = false;
  let generation = 0;

  function tile(hit, index, hits) {
    const label = `Open ${hit.filename}, score ${formatScore(hit.score)}`;
    const picture = lazyImage(api.url(`/api/thumb/photo/${hit.id}?size=300`), hit.filename, {
      width: 200,
      height: 150,
      className: 'thumb tile-thumb',
    });
    const caption = h(
      'span',
      { class: 'tile-caption' },
      h('span', { class: 'name' }, hit.filename),
      h('span', { class: 'meta' }, hit.taken_at ? formatDate(hit.taken_at) : 'No date'),
      h(
        'span',
        { class: 'score', title: 'How well the photo matches the words (cosine, −1 to 1)' },
        `score ${formatScore(hit.score)}`,
      ),
    );
    return h(
      'li',
      { class: 'tile search-hit', dataset: { photoId: hit.id } },
      viewer
        ? h(
            'button',
            {
              type: 'button',
              class: 'tile-button',
              'aria-label': label,
              onclick: () => viewer.open(hits, index),
            },
            picture,
            caption,
          )
        : h('div', { class: 'tile-button' }, picture, caption),
    );
  }

  function clearResults(focus = false) {
    generation += 1;
    grid.replaceChildren();
    grid.hidden = true;
    reset.hidden = true;
    status.textContent = '';
    input.value = '';
    if (focus) input.focus();
  }

  async function run(text) {
    const words = text.trim();
    if (!words) {
      status.textContent =
        'Type a few words to search for, such as “birthday cake” or “snowy mountain”.';
      input.focus();
      return [];
    }
    const mine = ++generation;
    submit.disabled = true;
    status.textContent = searched
      ? 'Searching…'
      : 'Searching… The first search loads the scene model and every photo’s analysis, which can take a little while.';
    try {
      const hits = await api.get(
        `/api/search?q=${encodeURIComponent(words)}&limit=${SEARCH_LIMIT}`,
      );
      if (mine !== generation) return hits;
      searched = true;
      grid.replaceChildren(...hits.map((hit, index) => tile(hit, index, hits)));
      grid.hidden = hits.length === 0;
      reset.hidden = false;
      status.textContent = hits.length
        ? `${plural(hits.length, 'photo')} best matching “${words}”, best first.`
        : 'No analysed photos to search yet. Run “Analyse scenes” on the Steps page first.';
      return hits;
    } catch (err) {
      if (mine !== generation) return [];
      grid.replaceChildren();
      grid.hidden = true;
      reset.hidden = false;
      status.textContent =
        err.status === 503
          ? `Search needs the scene model, which is not installed: ${err.message}`
          : `Search failed: ${err.message}`;
      return [];
    } finally {
      if (mine === generation) submit.disabled = false;
    }
  }

  return { run, clear: clearResults };
}
