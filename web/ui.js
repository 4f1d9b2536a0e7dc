// Small DOM and formatting helpers shared by the views.

/**
 * Builds an element: h('button', { class: 'primary', onclick }, 'Save').
 * Attributes starting with "on" become listeners; null or false attributes are left out.
 */
export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      node.className = value;
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key in node && typeof value !== 'string') {
      node[key] = value;
    } else {
      node.setAttribute(key, value === true ? '' : value);
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

let idCounter = 0;
export function uid(prefix) {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// Display labels of event categories, as the service names them (GET /api/defaults);
// an unknown key, or any key before the labels have arrived, is shown title-cased.
let categoryLabels = {};

export function useCategoryLabels(labels) {
  categoryLabels = { ...labels };
}

export function categoryLabel(key) {
  if (!key) return 'Uncategorised';
  if (Object.hasOwn(categoryLabels, key)) return categoryLabels[key];
  return key
    .split('_')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

// Photo times are camera-local YYYY-MM-DDTHH:MM:SS texts without a zone; they are
// shown as the camera wrote them, never shifted into the browser's zone.
export function formatDate(text) {
  if (!text) return '';
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (!match) return text;
  const [, y, m, d] = match;
  const date = new Date(Date.UTC(Number(y), Number(m) - 1, Number(d)));
  return date.toLocaleDateString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    timeZone: 'UTC',
  });
}

export function formatDateTime(text) {
  if (!text) return 'No date';
  const time = /T(\d{2}:\d{2})/.exec(text);
  return time ? `${formatDate(text)}, ${time[1]}` : formatDate(text);
}

export function formatRange(start, end) {
  if (!start && !end) return 'Undated';
  const a = formatDate(start || end);
  const b = formatDate(end || start);
  return a === b ? a : `${a} – ${b}`;
}

export function formatBytes(bytes) {
  if (bytes === null || bytes === undefined) return 'size unknown';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

/** A count as the page writes it, with thousands separated ("12,480"); none is 0. */
export const number = (n) => Number(n ?? 0).toLocaleString('en');

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * An image that loads only when scrolled near, and that shows a plain placeholder
 * when the service has no image for it (a cover whose file was deleted answers 404).
 */
export function lazyImage(src, alt, { width, height, className = 'thumb' } = {}) {
  const img = h('img', {
    src,
    alt,
    loading: 'lazy',
    decoding: 'async',
    class: className,
    width,
    height,
  });
  img.addEventListener(
    'error',
    () =>
      img.replaceWith(
        h(
          'div',
          {
            class: `${className} missing`,
            role: 'img',
            'aria-label': `${alt}: no picture available`,
          },
          'No picture',
        ),
      ),
    { once: true },
  );
  return img;
}

/**
 * Renders a long list a page at a time: the first page at once, the next behind a
 * "Show more" button, so that thousands of items never go into the DOM together.
 */
export function pagedList(container, items, renderItem, { pageSize = 48, noun = 'items' } = {}) {
  let shown = 0;
  const list = container;
  const more = h('button', { type: 'button', class: 'more' });
  const showNext = () => {
    const next = items.slice(shown, shown + pageSize);
    for (const item of next) list.append(renderItem(item));
    shown += next.length;
    const left = items.length - shown;
    if (left > 0) {
      more.textContent = `Show ${Math.min(left, pageSize)} more ${noun} (${left} left)`;
      if (!more.isConnected) list.after(more);
    } else {
      more.remove();
    }
  };
  more.addEventListener('click', () => {
    const first = shown;
    showNext();
    // Keep keyboard users where the new items start.
    list.children[first]?.querySelector('button, a, input, select')?.focus();
  });
  list.replaceChildren();
  showNext();
  return { remove: () => more.remove() };
}

const dialog = () => document.getElementById('confirm-dialog');

/** Asks a yes/no question in a modal dialog; resolves true only on the confirm button. */
export function confirmAction({
  title,
  message,
  detail = '',
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
}) {
  const box = dialog();
  box.querySelector('#confirm-title').textContent = title;
  box.querySelector('#confirm-message').textContent = message;
  const detailNode = box.querySelector('#confirm-detail');
  detailNode.textContent = detail;
  detailNode.hidden = !detail;
  const ok = box.querySelector('#confirm-ok');
  ok.textContent = confirmLabel;
  box.querySelector('#confirm-cancel').textContent = cancelLabel;
  return new Promise((resolve) => {
    box.addEventListener('close', () => resolve(box.returnValue === 'confirm'), { once: true });
    box.returnValue = '';
    box.showModal();
    box.querySelector('#confirm-cancel').focus();
  });
}

/** A short message in the corner for results of small actions (rename, keep, move). */
export function announce(text, kind = 'info') {
  const region = document.getElementById('toast');
  const item = h('p', { class: `toast ${kind}` }, text);
  region.append(item);
  setTimeout(() => item.remove(), 6000);
}
