// The pipeline as cards: one card per step, each with its button, a live
// progress bar, the last message of the step's progress stream, and the error
// that ended it, if any.

import { h, uid, plural, confirmAction } from './ui.js';
import { plainWords } from './messages.js';
import { followScan, showUnreadable, renderUnreadable } from './scan_progress.js';
import { tripsControls } from './trips_controls.js';

// The folder field is remembered in the browser between visits.
const FOLDER_KEY = 'nimbrel.folder';

function remembered(key) {
  try {
    return localStorage.getItem(key) || '';
  } catch {
    return '';
  }
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage may be off (private windows); the field then simply starts empty.
  }
}

/**
 * One step of the pipeline. `data-state` on the card is idle, running, done,
 * cancelled, stopped, error or unavailable (the service answered 501: not built yet).
 * A `stoppable` step shows Stop while it runs; onRun then gets `card.signal`, which
 * aborts when Stop is pressed.
 */
export class StepCard {
  constructor({
    key,
    number,
    title,
    help,
    actionLabel,
    controls = [],
    onRun,
    beforeRun = null,
    stoppable = false,
    describe = null,
  }) {
    const headingId = uid('step-title');
    this.key = key;
    this.blocked = false;
    this.button = h(
      'button',
      { type: 'button', class: 'primary', onclick: () => this.run() },
      actionLabel,
    );
    // Every button that starts this step; all of them wait while it runs.
    this.buttons = [this.button];
    // Buttons that only make sense while the step runs (Cancel).
    this.whileRunning = [];
    this.bar = h('div', { class: 'bar-fill' });
    this.percentText = h('span', { class: 'percent' }, '');
    this.progress = h(
      'div',
      {
        class: 'progress',
        role: 'progressbar',
        'aria-valuemin': '0',
        'aria-valuemax': '100',
        'aria-valuenow': '0',
        'aria-label': `${title}: progress`,
      },
      this.bar,
    );
    this.message = h('p', { class: 'message', 'aria-live': 'polite' }, 'Not run yet.');
    // Plain English beside the service's own words, when they are known.
    this.messagePlain = h('p', { class: 'plain-words', hidden: true });
    // What the catalogue holds for this step, from /api/status.
    this.statusLine = h('p', { class: 'card-status', hidden: true });
    // How and when the step last ended, in this window or any other.
    this.when = h('p', { class: 'card-when', hidden: true });
    // The moving "reading…" note between progress events.
    this.note = h('p', { class: 'progress-note', 'aria-live': 'off', hidden: true });
    this.result = h('p', { class: 'result', hidden: true });
    this.error = h('p', { class: 'error', role: 'alert', hidden: true });
    this.errorPlain = h('p', { class: 'plain-words error-plain', hidden: true });
    this.stopButton = stoppable
      ? h(
          'button',
          { type: 'button', class: 'stop', hidden: true, onclick: () => this.stop() },
          'Stop',
        )
      : null;
    this.controller = null;
    this.extra = h('div', { class: 'step-extra' });
    this.onRun = onRun;
    // Turns the job's final event into the card's message, also for a run that another
    // window or an earlier visit made.
    this.describe = describe;
    // Whether the card shows a run of this page, not one the service told about.
    this.ranHere = false;
    // Asked before anything changes on the card; answering false leaves the step as it was.
    this.beforeRun = beforeRun;
    this.node = h(
      'section',
      { class: 'card step', 'aria-labelledby': headingId, dataset: { step: key, state: 'idle' } },
      h(
        'header',
        { class: 'step-head' },
        h('span', { class: 'step-no', 'aria-hidden': 'true' }, String(number)),
        h('h3', { id: headingId }, `${number}. ${title}`),
      ),
      h('p', { class: 'help' }, help),
      this.statusLine,
      controls,
      (this.actions = h('div', { class: 'step-actions' }, this.button, this.stopButton)),
      h('div', { class: 'progress-row' }, this.progress, this.percentText),
      this.message,
      this.messagePlain,
      this.when,
      this.note,
      this.result,
      this.error,
      this.errorPlain,
      this.extra,
    );
  }

  /** Adds another button that runs the step, passing `args` to onRun. */
  addAction(label, args, className = '') {
    const button = h(
      'button',
      { type: 'button', class: className, onclick: () => this.run(...args) },
      label,
    );
    this.buttons.push(button);
    this.actions.append(button);
    return button;
  }

  /** While blocked (e.g. nothing to carry out yet) the step's buttons stay disabled. */
  setBlocked(blocked) {
    this.blocked = blocked;
    this.setState(this.state);
  }

  get state() {
    return this.node.dataset.state;
  }

  setState(state) {
    this.node.dataset.state = state;
    for (const button of this.buttons) button.disabled = state === 'running' || this.blocked;
    for (const button of this.whileRunning) button.disabled = state !== 'running';
    if (this.stopButton) this.stopButton.hidden = state !== 'running';
    this.node.setAttribute('aria-busy', state === 'running' ? 'true' : 'false');
    if (state !== 'running') this.setNote('');
  }

  /** Abandons the running job: its stream is closed, which the service takes as the end. */
  stop() {
    if (this.state === 'running' && this.controller) this.controller.abort();
  }

  get signal() {
    return this.controller?.signal;
  }

  setStatusLine(text) {
    this.statusLine.textContent = text || '';
    this.statusLine.hidden = !text;
  }

  setWhen(text) {
    this.when.textContent = text || '';
    this.when.hidden = !text;
  }

  /**
   * Shows the last run the service knows of (`run`: {event, finished_at}) on a card
   * that has not run in this page, so that a reload or another window's run reads
   * as what happened, never as "Not run yet".
   */
  restore(run) {
    if (!run || this.ranHere || this.state === 'running') return;
    const event = run.event || {};
    const state =
      { done: 'done', error: 'error', cancelled: 'cancelled' }[event.status] ?? 'stopped';
    this.setState(state);
    this.setProgress(state === 'done' ? 100 : 0);
    if (state === 'error') {
      this.setMessage('The step stopped with an error.');
      this.showError(event.message || 'The step failed without a message.');
    } else {
      this.showError('');
      this.setMessage(
        state === 'stopped'
          ? 'The last run did not finish; what it did so far is kept.'
          : this.describe
            ? this.describe(event)
            : event.message || 'Done.',
      );
    }
  }

  setNote(text) {
    this.note.textContent = text || '';
    this.note.hidden = !text;
  }

  setProgress(percent) {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    this.bar.style.width = `${value}%`;
    this.progress.setAttribute('aria-valuenow', String(value));
    this.percentText.textContent = `${Math.round(value * 10) / 10} %`;
  }

  setMessage(text) {
    this.message.textContent = text;
    const plain = plainWords(text);
    this.messagePlain.textContent = plain;
    this.messagePlain.hidden = !plain;
  }

  setResult(text) {
    this.result.textContent = text || '';
    this.result.hidden = !text;
  }

  showError(text) {
    this.error.textContent = text;
    this.error.hidden = !text;
    const plain = plainWords(text);
    this.errorPlain.textContent = plain ? `In plain words: ${plain}` : '';
    this.errorPlain.hidden = !plain;
  }

  reset() {
    this.setProgress(0);
    this.showError('');
    this.setResult('');
    this.setMessage('Starting…');
  }

  async run(...args) {
    if (this.state === 'running' || this.asking) return null;
    if (this.beforeRun) {
      this.asking = true;
      try {
        if (!(await this.beforeRun(this, ...args))) return null;
      } finally {
        this.asking = false;
      }
    }
    this.reset();
    this.ranHere = true;
    this.controller = new AbortController();
    this.setState('running');
    try {
      const last = await this.onRun(this, ...args);
      if (this.state === 'running') this.finish(last);
      return last;
    } catch (err) {
      this.fail(err);
      return null;
    } finally {
      this.controller = null;
      // However the step ended, what the catalogue holds may have changed.
      this.onSettled?.(this);
    }
  }

  /** Settles the card from the last event of a stream. */
  finish(last) {
    if (last && last.status === 'error') {
      this.setState('error');
      this.setMessage('The step stopped with an error.');
      this.showError(last.message || 'The step failed without a message.');
    } else if (last && last.status === 'cancelled') {
      this.setState('cancelled');
    } else if (last && last.status === 'stopped') {
      this.setState('stopped');
      this.setMessage(
        `Stopped. What was done so far stays in the catalogue${this.key === 'scan' ? '; scan the folder again to continue (files already catalogued are skipped)' : ''}.`,
      );
    } else {
      this.setState('done');
      this.setProgress(100);
    }
  }

  fail(err) {
    if (err && err.unavailable) {
      this.setState('unavailable');
      this.setMessage('Not available yet: this version of the service cannot do this step.');
      this.showError(err.detail ? `The service says: ${err.detail}` : '');
      this.errorPlain.hidden = true;
      this.error.setAttribute('role', 'status');
      return;
    }
    this.error.setAttribute('role', 'alert');
    this.setState('error');
    this.setMessage('The step could not run.');
    this.showError(err && err.message ? err.message : String(err));
  }
}

// Progress events of each job, turned into a percent and a sentence.

function percentOf(event, doneKey) {
  if (typeof event.percent === 'number') return event.percent;
  if (event.total > 0 && typeof event[doneKey] === 'number')
    return (event[doneKey] / event.total) * 100;
  return null;
}

export function describeScan(event) {
  if (event.status === 'scanning' && 'new' in event) {
    return `Found ${plural(event.total, 'image file')}: ${event.skipped} already catalogued, ${event.new} new.`;
  }
  if (event.status === 'scanning') return `Scanned ${event.scanned} of ${event.total} files.`;
  if (event.status === 'done' && event.message) return event.message;
  if (event.status === 'done') {
    return `Scan finished: ${event.scanned} of ${event.total} files, ${event.skipped} of them already catalogued.`;
  }
  return event.message || event.status;
}

export function describeAnalysis(event) {
  if (event.status === 'processing')
    return `Analysed ${event.processed} of ${plural(event.total, 'photo')}.`;
  if (event.status === 'done' && event.message) return event.message;
  if (event.status === 'done')
    return `Analysis finished: ${plural(event.processed, 'photo')} analysed.`;
  return event.message || event.status;
}

export function describeFaces(event) {
  if (event.status === 'detecting')
    return `Searched ${event.processed} of ${plural(event.total, 'photo')} for faces.`;
  if (event.status === 'done' && 'people_found' in event) {
    return `Face search finished: ${plural(event.people_found, 'person', 'people')} from ${plural(event.faces_clustered, 'face')}.`;
  }
  return event.message || event.status;
}

export function describeDuplicates(event) {
  return `${plural(event.duplicate_groups ?? 0, 'duplicate group')} found; ${plural(event.duplicates_found ?? 0, 'photo')} besides the best of each.`;
}

export function describeGrouping(event) {
  if (event.status === 'done' && 'total_photos' in event) {
    const trips = event.trips > 0 ? `, ${plural(event.trips, 'trip')} among them` : '';
    return `Grouping finished: ${plural(event.events_created, 'event')} from ${plural(event.total_photos, 'photo')}${trips}.`;
  }
  return event.message || event.status;
}

// Event grouping reports stages, not counts; each stage stands for a share of the bar.
const GROUPING_STAGES = { loading: 10, clustering: 40, saving: 75, done: 100 };

/** Feeds a card from a job's events; `doneKey` names the counter that grows. */
export function follow(card, describe, doneKey) {
  return (event) => {
    if (event.status === 'error') return;
    const percent = doneKey ? percentOf(event, doneKey) : GROUPING_STAGES[event.status];
    if (percent !== null && percent !== undefined) card.setProgress(percent);
    if (event.status === 'done') card.setProgress(100);
    card.setMessage(describe(event));
  };
}

/** Builds the cards of the steps that run on the catalogue alone (scan to duplicates). */
export function createPipeline(api, hooks) {
  const folderId = uid('scan-folder');
  const folderInput = h('input', {
    id: folderId,
    name: 'folder_path',
    type: 'text',
    required: true,
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: '/home/me/Pictures',
    value: remembered(FOLDER_KEY),
  });
  folderInput.addEventListener('change', () => remember(FOLDER_KEY, folderInput.value.trim()));
  const folderField = h(
    'div',
    { class: 'field' },
    h('label', { for: folderId }, 'Folder to scan'),
    folderInput,
    h(
      'p',
      { class: 'hint' },
      'A path on the computer that runs Nimbrel. Subfolders are scanned too.',
    ),
  );

  const scan = new StepCard({
    key: 'scan',
    describe: describeScan,
    number: 1,
    title: 'Scan a folder',
    help: 'Catalogues every image below the folder: size, dimensions, hashes, capture time, camera and GPS. Files already in the catalogue are skipped.',
    actionLabel: 'Scan folder',
    controls: [folderField],
    stoppable: true,
    onRun: async (card) => {
      const folder = folderInput.value.trim();
      if (!folder) {
        folderInput.focus();
        throw new Error('Type the path of a folder first.');
      }
      remember(FOLDER_KEY, folder);
      clearUnreadable();
      const session = await api.post('/api/scan/start', { folder_path: folder });
      card.setMessage(`Listing the image files in ${session.folder}…`);
      card.progress.classList.add('reading');
      const progress = followScan(card, describeScan);
      let last;
      try {
        last = await api.getStream(`/api/scan/progress/${session.session_id}`, progress.onEvent, {
          signal: card.signal,
        });
      } finally {
        progress.end();
      }
      const unreadable = await showUnreadable(api, unreadableBox, session.session_id);
      if (last.status === 'done') {
        const photos = Math.max(0, (last.total ?? 0) - unreadable);
        card.setResult(
          unreadable
            ? `${plural(photos, 'photo')} in ${session.folder}; ${plural(unreadable, 'file')} could not be read.`
            : `${plural(last.total, 'photo')} in ${session.folder}.`,
        );
      }
      if (last.status === 'done' || last.status === 'stopped') hooks.catalogueChanged();
      return last;
    },
  });
  const unreadableBox = h('div', { class: 'unreadable-box' });
  const clearUnreadable = () => unreadableBox.replaceChildren();
  scan.extra.append(unreadableBox);
  // After a reload, the last scan's unreadable files as the catalogue keeps them.
  let failuresShown = null;
  scan.showFailures = (session) => {
    if (!session || scan.state === 'running' || failuresShown === session.id) return;
    if (scan.ranHere) return;
    failuresShown = session.id;
    renderUnreadable(unreadableBox, session.unreadable ?? 0, session.unreadable_files);
  };
  folderInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') scan.run();
  });

  const analyse = new StepCard({
    key: 'analyse',
    describe: describeAnalysis,
    number: 2,
    title: 'Analyse scenes',
    help: 'Scores every new photo for 27 kinds of scene and for sharpness and brightness. Each photo is analysed once.',
    actionLabel: 'Analyse photos',
    stoppable: true,
    onRun: (card) =>
      api.getStream('/api/analyze/start', follow(card, describeAnalysis, 'processed'), {
        signal: card.signal,
      }),
  });

  const faces = new StepCard({
    key: 'faces',
    describe: describeFaces,
    number: 3,
    title: 'Detect faces',
    help: 'Finds the faces in analysed photos and groups them into people. People you named or corrected keep their names and faces when faces are regrouped.',
    actionLabel: 'Detect faces',
    stoppable: true,
    onRun: async (card) => {
      const last = await api.getStream(
        '/api/faces/detect',
        follow(card, describeFaces, 'processed'),
        { signal: card.signal },
      );
      if (last.status === 'done') hooks.peopleChanged();
      return last;
    },
  });

  const trips = tripsControls(api);
  const events = new StepCard({
    key: 'events',
    describe: describeGrouping,
    number: 4,
    title: 'Group events',
    help: 'Splits the photos into events by time gaps, distance and change of scene, and names them. Regrouping keeps your event names and photos moved by hand where the new events match the old ones.',
    actionLabel: 'Group events',
    controls: [trips.node],
    beforeRun: async () => {
      const edits = await api.get('/api/edits').catch(() => ({}));
      if (!edits.named_events && !edits.moved_photos) return true;
      return confirmAction({
        title: 'Regroup the events?',
        message: `You renamed ${plural(edits.named_events, 'event')} and moved ${plural(edits.moved_photos, 'photo')} by hand. A name or a move is kept where a new event holds most of the old event's photos; edits of events that no longer match are lost.`,
        confirmLabel: 'Regroup',
      });
    },
    stoppable: true,
    onRun: async (card) => {
      const path = trips.tripsOn() ? '/api/events/group?trips=1' : '/api/events/group';
      const last = await api.getStream(path, follow(card, describeGrouping, null), {
        signal: card.signal,
      });
      if (last.status === 'done') {
        hooks.eventsChanged();
        trips.refresh();
      }
      return last;
    },
  });

  const duplicates = new StepCard({
    key: 'duplicates',
    describe: describeDuplicates,
    number: 5,
    title: 'Find duplicates',
    help: 'Groups photos that look the same and marks the best one of each group to keep: the most pixels, then the larger file, then the sharper photo.',
    actionLabel: 'Find duplicates',
    beforeRun: async () => {
      const edits = await api.get('/api/edits').catch(() => ({}));
      if (!edits.keep_choices) return true;
      return confirmAction({
        title: 'Find duplicates again?',
        message: `You chose which photos to keep in ${plural(edits.keep_choices, 'group')}. A group with the same photos keeps your choice; a group that changed is judged afresh.`,
        confirmLabel: 'Find duplicates',
      });
    },
    onRun: async (card) => {
      card.setMessage('Comparing photos…');
      card.setProgress(30);
      const reply = await api.get('/api/duplicates/detect');
      card.setProgress(100);
      card.setMessage(describeDuplicates(reply));
      hooks.duplicatesChanged();
      return { status: 'done' };
    },
  });
  duplicates.extra.append(
    h('p', { class: 'next' }, h('a', { href: '#duplicates' }, 'Review the duplicate groups')),
  );
  events.extra.append(h('p', { class: 'next' }, h('a', { href: '#events' }, 'Browse the events')));

  return { scan, analyse, faces, events, duplicates, folderInput };
}
