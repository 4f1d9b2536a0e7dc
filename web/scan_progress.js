// Honest progress for a scan: how many files were listed, a "reading…" state that
// moves between the service's batch events (which come once per 64 files), the time
// remaining once two batches have shown the pace, and afterwards the files that could
// not be read, by name.

import { h, clear, number, plural } from './ui.js';

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${String(s % 60).padStart(2, '0')} s`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
}

/** Follows one scan on `card`; call onEvent for each event and end() when it is over. */
export function followScan(card, describe, { batchSize = 64, now = () => performance.now() } = {}) {
  let readingSince = null;
  let firstScanned = 0;
  let batches = 0;
  let total = 0;
  let scanned = 0;
  let lastEventAt = null;
  let remaining = null;
  const timer = setInterval(() => showNote(), 1000);

  function showNote() {
    if (readingSince === null || card.state !== 'running') return;
    const from = scanned + 1;
    const to = Math.min(total, scanned + batchSize);
    const waited = (now() - lastEventAt) / 1000;
    let text = `Reading files ${number(from)}–${number(to)} of ${number(total)}… ${formatDuration(waited)}`;
    if (remaining !== null) {
      text += ` · about ${formatDuration(Math.max(0, remaining - (now() - lastEventAt) / 1000))} left`;
    } else {
      text += ' · time left shown after two batches';
    }
    card.setNote(text);
  }

  return {
    onEvent(event) {
      if (event.status === 'error') return;
      if (typeof event.total === 'number') total = event.total;
      if (typeof event.scanned === 'number') scanned = event.scanned;
      if (event.status === 'scanning' && 'new' in event) {
        card.setProgress(total > 0 ? (scanned / total) * 100 : 0);
        card.setMessage(
          `Listed ${plural(total, 'image file')}: ${number(event.skipped)} already catalogued, ${number(event.new)} to read.`,
        );
        readingSince = now();
        firstScanned = scanned;
        lastEventAt = readingSince;
        card.progress.classList.add('reading');
      } else if (event.status === 'scanning') {
        batches += 1;
        lastEventAt = now();
        card.setProgress(total > 0 ? (scanned / total) * 100 : 0);
        card.setMessage(describe(event));
        if (batches >= 2 && scanned > firstScanned) {
          const rate = (scanned - firstScanned) / ((lastEventAt - readingSince) / 1000);
          remaining = rate > 0 ? (total - scanned) / rate : null;
        }
      } else {
        card.setProgress(
          event.status === 'done' ? 100 : card.progress.getAttribute('aria-valuenow'),
        );
        card.setMessage(describe(event));
      }
      showNote();
    },
    end() {
      clearInterval(timer);
      readingSince = null;
      card.progress.classList.remove('reading');
      card.setNote('');
    },
  };
}

/** Lists the files a scan session could not read, below the card; nothing when there are none. */
export async function showUnreadable(api, container, sessionId) {
  let reply;
  try {
    reply = await api.get(`/api/scan/unreadable/${sessionId}`);
  } catch {
    clear(container);
    return 0;
  }
  return renderUnreadable(container, reply.known ? reply.count : 0, reply.files);
}

/**
 * Lists `files` ({path, reason}, the first of `count`) in `container`, each with why
 * it could not be read; clears it when there are none. Returns `count`.
 */
export function renderUnreadable(container, count, files = []) {
  clear(container);
  if (!count) return 0;
  const shown = files.length;
  container.append(
    h(
      'div',
      { class: 'unreadable', role: 'status' },
      h(
        'p',
        { class: 'unreadable-title' },
        `${plural(count, 'file')} could not be read and ${count === 1 ? 'was' : 'were'} left out:`,
      ),
      h(
        'ul',
        { class: 'unreadable-files' },
        files.map((file) =>
          h(
            'li',
            { title: file.path },
            h('span', { class: 'file-name' }, file.path.split('/').pop()),
            ' ',
            h('span', { class: 'file-folder' }, file.path),
            h('span', { class: 'file-reason' }, `Why: ${file.reason}`),
          ),
        ),
      ),
      count > shown
        ? h(
            'p',
            { class: 'hint' },
            `…and ${number(count - shown)} more; the service's log lists them all ("[Scanner] Greška za …", that is, "[Scanner] Error for …").`,
          )
        : null,
      h(
        'p',
        { class: 'hint' },
        'They may be damaged, not really images, or in a format Nimbrel cannot read. The other files were catalogued.',
      ),
    ),
  );
  return count;
}
