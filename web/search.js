// Finding photos by words: the search field above the photo grid, and the rule that
// decides how many of the ranked photos count as matches. The results themselves are
// shown by the photo grid (photos.js), with its tiles, filters and viewer.

import { h, uid } from './ui.js';

// How many ranked photos one search asks for; the grid shows them a page at a time.
export const SEARCH_FETCH = 300;

// A photo whose likeness to the words (a cosine, -1 to 1) lies this far below the best
// photo's is taken for no match. CLIP ranks a match and a non-match of the same words
// only a few hundredths apart, so the margin is small; "show more" goes past it.
export const RELEVANCE_MARGIN = 0.05;

/** How many of `hits` (best first, each with a `score`) count as matches: at least one. */
export function relevantCount(hits, margin = RELEVANCE_MARGIN) {
  if (!hits.length) return 0;
  const floor = hits[0].score - margin;
  const below = hits.findIndex((hit) => !(hit.score >= floor));
  return below < 0 ? hits.length : Math.max(1, below);
}

/**
 * The search field: `onSearch(words)` when the form is sent with words, `onClear()` when
 * the search is put away. Returns the form, its input and `setBusy`.
 */
export function createSearchBox({ onSearch, onClear, onEmpty }) {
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
    {
      type: 'button',
      hidden: true,
      onclick: () => {
        input.value = '';
        reset.hidden = true;
        onClear();
        input.focus();
      },
    },
    'Clear search',
  );
  const form = h(
    'form',
    {
      class: 'search-box field',
      role: 'search',
      'aria-label': 'Find photos by words',
      onsubmit: (e) => {
        e.preventDefault();
        const words = input.value.trim();
        if (!words) {
          onEmpty();
          input.focus();
          return;
        }
        reset.hidden = false;
        onSearch(words);
      },
    },
    h('label', { for: inputId }, 'Find photos by words'),
    h('div', { class: 'inline' }, input, submit, reset),
  );
  return {
    form,
    input,
    setBusy(busy) {
      submit.disabled = busy;
    },
  };
}
