// What the catalogue holds and which jobs run now, from GET /api/status. Loaded when
// the page opens and after every step, so that a reload shows the truth rather than
// "Not run yet"; each step card gets a line of it.

import { number, plural } from './ui.js';

/** Parses a catalogue time ("2026-12-15T10:00:00.123456" or "2026-12-15 10:00:00") as a wall-clock time. */
function wallClock(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(text || '');
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
}

/** "2 h ago", measured on the service's own clock so no time zone enters. */
export function ago(then, now) {
  const a = wallClock(then);
  const b = wallClock(now);
  if (a === null || b === null) return '';
  const s = Math.max(0, Math.round((b - a) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${plural(Math.round(s / 86400), 'day')} ago`;
}

// The key under which /api/status reports each card's kind of job.
export const JOB_OF_CARD = {
  scan: 'scan',
  analyse: 'analysis',
  faces: 'faces',
  events: 'events',
  duplicates: 'duplicates',
  plan: 'plan',
  execute: 'execute',
  undo: 'undo',
};

/**
 * The line of status each step card shows; '' when there is nothing to say. A job of
 * the card's kind that runs while this page does not run it (another window, or one
 * cut off by a reload that the service has not let go yet) is said to run.
 */
export function cardStatus(key, st, { runningHere = false } = {}) {
  if (!st) return '';
  const running = st.running || {};
  const elsewhere =
    running[JOB_OF_CARD[key]] && !runningHere ? ' · running now in another window' : '';
  switch (key) {
    case 'scan': {
      const parts = [`${number(st.photos)} ${st.photos === 1 ? 'photo' : 'photos'} catalogued`];
      const last = st.last_session;
      if (last) {
        const when = ago(last.finished_at || last.started_at, st.now);
        if (last.status === 'done')
          parts.push(`last scan ${when || 'finished'}: ${last.folder_path}`);
        else if (!running.scan && last.status === 'scanning') {
          parts.push(
            `the last scan of ${last.folder_path} stopped after ${number(last.scanned)} of ${number(last.total_files)} files; scan it again to continue (files already catalogued are skipped)`,
          );
        } else if (!running.scan)
          parts.push(`the last scan of ${last.folder_path} did not start; scan again`);
      }
      return parts.join(' · ') + elsewhere;
    }
    case 'analyse':
      return `${number(st.analysed)} of ${number(st.photos)} photos analysed` + elsewhere;
    case 'faces':
      return (
        `${number(st.searched_for_faces)} of ${number(st.analysed)} analysed photos searched for faces · ${plural(st.faces, 'face')} · ${plural(st.people, 'person', 'people')}` +
        elsewhere
      );
    case 'events':
      return `${plural(st.events, 'event')} in the catalogue` + elsewhere;
    case 'duplicates':
      return `${plural(st.duplicate_groups, 'duplicate group')} marked`;
    default:
      return elsewhere.replace(/^ · r/, 'R');
  }
}

// How a job ended, as the first words of the card's "when" line.
const ENDINGS = {
  done: 'Finished',
  error: 'Ended with an error',
  cancelled: 'Cancelled',
  stopped: 'Stopped before the end (its page was closed or reloaded, or Stop was pressed)',
};

/** "Finished 5 min ago" for a card's kind of job, from /api/status; '' when it has not run. */
export function lastRunText(key, st) {
  const run = st?.last_runs?.[JOB_OF_CARD[key]];
  if (!run) return '';
  const ending = ENDINGS[run.event?.status] ?? 'Ended';
  const when = ago(run.finished_at, st.now);
  return `${ending} ${when || 'earlier'}.`;
}

/** Keeps the last status and tells listeners when a new one arrives. */
export function createStatus(api) {
  const listeners = new Set();
  let current = null;
  let pending = null;
  async function load() {
    // Requests that overlap share one answer.
    if (pending) return pending;
    pending = (async () => {
      try {
        current = await api.get('/api/status');
        for (const fn of listeners) fn(current);
      } catch {
        // The cards keep what they showed; a step's own error says more.
      } finally {
        pending = null;
      }
      return current;
    })();
    return pending;
  }
  return {
    load,
    get current() {
      return current;
    },
    subscribe(fn) {
      listeners.add(fn);
      if (current) fn(current);
    },
  };
}
