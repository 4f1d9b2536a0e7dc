// Organising: the plan options, plan generation with its summaries and folder
// tree, and carrying the plan out by copying or moving, with Cancel.

import { StepCard } from './steps.js';
import { h, clear, uid, plural, confirmAction, announce } from './ui.js';

// What the Organise view remembers in the browser between visits: the output folder,
// the plan options, the last plan's summary and the run in progress, so that a reload
// at any moment comes back to where the user was.
const MEMORY_KEY = 'nimbrel.organise';
// How often the page asks whether a copy, move or undo that it does not drive has stopped.
const RUN_FOLLOW_MS = 500;

function recall() {
  try {
    const saved = JSON.parse(localStorage.getItem(MEMORY_KEY) || '{}');
    return saved && typeof saved === 'object' ? saved : {};
  } catch {
    return {};
  }
}

function memorise(changes) {
  try {
    localStorage.setItem(MEMORY_KEY, JSON.stringify({ ...recall(), ...changes }));
  } catch {
    // Storage may be off (private windows); the view then starts afresh each visit.
  }
}

const OPTION_FIELDS = [
  {
    key: 'year_folders',
    type: 'checkbox',
    label: 'Year folders',
    help: 'The first level below the output folder is the year the photo was taken.',
  },
  {
    key: 'min_event_size',
    type: 'number',
    min: 0,
    label: 'Smallest event with its own folder',
    help: 'Photos of events with fewer photos than this go to “Other”.',
  },
  {
    key: 'duplicates',
    type: 'select',
    choices: [
      ['folder', 'Put in a Duplicates folder'],
      ['skip', 'Leave out'],
    ],
    label: 'Duplicates',
    help: 'What happens to the photos of a duplicate group that are not marked best.',
  },
  {
    key: 'screenshots',
    type: 'select',
    choices: [
      ['folder', 'Put in a Screenshots folder'],
      ['skip', 'Leave out'],
    ],
    label: 'Screenshots and documents',
    help: 'What happens to photos of events recognised as screenshots or documents.',
  },
  {
    key: 'export_people',
    type: 'people',
    label: 'Copy into People folders',
    help: 'Each photo of a person is also copied to People/<name>; list names to limit it to those people.',
  },
  {
    key: 'season_folders',
    type: 'checkbox',
    label: 'Season folders',
    help: 'Photos of events go to Winter, Spring, Summer or Fall instead of a folder per event.',
  },
  {
    key: 'named_locations',
    type: 'checkbox',
    label: 'Place names',
    help: 'Adds the town where an event was photographed to its folder and to renamed files.',
  },
  {
    key: 'blur_threshold',
    type: 'number',
    min: 0,
    label: 'Blur threshold',
    help: 'Above 0, photos whose quality score (0–100) is below this number go to “Review”.',
  },
  {
    key: 'batch_rename',
    type: 'checkbox',
    label: 'Rename files',
    help: 'Files get new names from their date, place and people, numbered per folder.',
  },
];

function optionField(field, value) {
  const id = uid(`opt-${field.key}`);
  const helpId = `${id}-help`;
  const help = h('p', { class: 'hint', id: helpId }, field.help);
  if (field.type === 'checkbox') {
    const input = h('input', {
      id,
      type: 'checkbox',
      name: field.key,
      checked: Boolean(value),
      'aria-describedby': helpId,
    });
    return {
      node: h('div', { class: 'field check' }, input, h('label', { for: id }, field.label), help),
      watch: (fn) => input.addEventListener('change', fn),
      read: () => input.checked,
      set: (v) => {
        input.checked = Boolean(v);
      },
    };
  }
  if (field.type === 'number') {
    const input = h('input', {
      id,
      type: 'number',
      name: field.key,
      min: String(field.min),
      step: '1',
      value: String(value),
      'aria-describedby': helpId,
    });
    return {
      node: h('div', { class: 'field' }, h('label', { for: id }, field.label), input, help),
      watch: (fn) => input.addEventListener('change', fn),
      read: (defaults) => {
        const n = Number.parseInt(input.value, 10);
        return Number.isFinite(n) ? n : defaults[field.key];
      },
      set: (v) => {
        input.value = String(v);
      },
    };
  }
  if (field.type === 'select') {
    const select = h(
      'select',
      { id, name: field.key, 'aria-describedby': helpId },
      field.choices.map(([v, text]) => h('option', { value: v, selected: v === value }, text)),
    );
    return {
      node: h('div', { class: 'field' }, h('label', { for: id }, field.label), select, help),
      watch: (fn) => select.addEventListener('change', fn),
      read: () => select.value,
      set: (v) => {
        select.value = v;
      },
    };
  }
  // People export: on/off, and optionally only some names.
  const input = h('input', {
    id,
    type: 'checkbox',
    name: field.key,
    checked: Boolean(value),
    'aria-describedby': helpId,
  });
  const namesId = uid('opt-people-names');
  const names = h('input', {
    id: namesId,
    type: 'text',
    name: 'export_people_names',
    placeholder: 'Everyone',
    autocomplete: 'off',
  });
  const sync = () => {
    names.disabled = !input.checked;
  };
  input.addEventListener('change', sync);
  sync();
  return {
    node: h(
      'div',
      { class: 'field check' },
      input,
      h('label', { for: id }, field.label),
      help,
      h(
        'div',
        { class: 'field sub' },
        h('label', { for: namesId }, 'Only these people (comma-separated)'),
        names,
      ),
    ),
    read: () => {
      if (!input.checked) return false;
      const list = names.value
        .split(',')
        .map((n) => n.trim())
        .filter(Boolean);
      return list.length ? list : true;
    },
    set: (v) => {
      input.checked = Boolean(v);
      if (Array.isArray(v)) names.value = v.join(', ');
      sync();
    },
    watch: (fn) => {
      input.addEventListener('change', fn);
      names.addEventListener('change', fn);
    },
  };
}

export function relativeTo(root, dest) {
  if (root === '/') return dest.replace(/^\/+/, '');
  return dest.startsWith(`${root}/`) ? dest.slice(root.length + 1) : dest;
}

/**
 * Folds the plan's destinations into a folder tree with a count of entries per folder.
 * `sources` holds the source of each people and companion entry, as the service reads
 * its key; every other entry's key is its source. `companionOf` names, for each
 * companion entry (a Live Photo's video, a RAW file, a sidecar), the photo it travels with.
 */
export function buildTree(plan, root, sources = {}, companionOf = {}) {
  const top = { name: root, folders: new Map(), files: [], count: 0 };
  for (const [key, dest] of Object.entries(plan)) {
    const parts = relativeTo(root, dest).split('/').filter(Boolean);
    const file = parts.pop() ?? dest;
    let node = top;
    node.count += 1;
    for (const part of parts) {
      if (!node.folders.has(part))
        node.folders.set(part, { name: part, folders: new Map(), files: [], count: 0 });
      node = node.folders.get(part);
      node.count += 1;
    }
    const withPhoto = companionOf[key];
    node.files.push({
      name: file,
      source: sources[key] ?? key,
      people: key in sources && withPhoto === undefined,
      withPhoto,
    });
  }
  return top;
}

const byName = new Intl.Collator(undefined, { numeric: true }).compare;
const FILES_PER_PAGE = 100;

// Folders render their contents on first opening, so a plan of many thousands of
// files costs only the folders a person actually looks into.
function folderNode(node, { open = false } = {}) {
  const children = h('ul', { class: 'tree-children' });
  const details = h(
    'details',
    { open },
    h(
      'summary',
      {},
      h('span', { class: 'folder-name' }, node.name),
      ' ',
      h('span', { class: 'count' }, plural(node.count, 'file')),
    ),
    children,
  );
  let rendered = false;
  const render = () => {
    if (rendered) return;
    rendered = true;
    const folders = [...node.folders.values()].sort((a, b) => byName(a.name, b.name));
    children.append(...folders.map((f) => folderNode(f)));
    let shown = 0;
    const more = h('li', {}, h('button', { type: 'button', class: 'more small' }));
    const showFiles = () => {
      const next = node.files.slice(shown, shown + FILES_PER_PAGE);
      more.before(
        ...next.map((f) =>
          h(
            'li',
            {
              class: `file${f.people ? ' people-copy' : ''}${f.withPhoto ? ' companion' : ''}`,
              title: f.withPhoto ? `from ${f.source}, with ${f.withPhoto}` : `from ${f.source}`,
            },
            f.name,
            f.people ? h('span', { class: 'tag' }, 'copy') : null,
            f.withPhoto ? h('span', { class: 'tag' }, 'with its photo') : null,
          ),
        ),
      );
      shown += next.length;
      const left = node.files.length - shown;
      if (left > 0)
        more.firstChild.textContent = `Show ${Math.min(left, FILES_PER_PAGE)} more files (${left} left)`;
      else more.remove();
    };
    more.firstChild.addEventListener('click', showFiles);
    children.append(more);
    showFiles();
  };
  details.addEventListener('toggle', () => details.open && render());
  if (open) render();
  return h('li', { class: 'folder' }, details);
}

const LEFT_BEHIND_KINDS = {
  sidecar: 'sidecar files with no photo beside them',
  unreadable: 'files the scan could not read',
  left_out: 'catalogued files the options leave out',
  unknown: 'files of a kind the library does not keep',
};

/**
 * The files below the scanned folders that stay where they are: counts by kind, then
 * every file, so nothing is left behind without the person knowing.
 */
export function leftBehindSection(notOrganised) {
  const left = notOrganised || { total: 0, by_kind: {}, files: [] };
  if (!left.total) {
    return h(
      'section',
      { class: 'left-behind', 'aria-label': 'Files not organised' },
      h('h4', {}, 'Files not organised'),
      h('p', {}, 'Every file in the scanned folders has a place in this plan.'),
    );
  }
  const counts = Object.entries(left.by_kind || {}).map(([kind, n]) =>
    h('li', {}, `${n} ${LEFT_BEHIND_KINDS[kind] || kind}`),
  );
  const files = (left.files || []).map((f) =>
    h('li', {}, h('code', {}, f.path), ` — ${f.kind.replace('_', ' ')}`),
  );
  return h(
    'section',
    { class: 'left-behind', 'aria-label': 'Files not organised' },
    h('h4', {}, 'Files not organised'),
    h(
      'p',
      {},
      `${plural(left.total, 'file')} in the scanned folders will stay where they are. Keep the old folders until you have dealt with them.`,
    ),
    h('ul', { class: 'left-behind-counts' }, ...counts),
    h(
      'details',
      {},
      h('summary', {}, 'Show every file'),
      h('ul', { class: 'left-behind-files' }, ...files),
    ),
  );
}

function barChart(title, counts, emptyText) {
  const entries = Object.entries(counts);
  const max = Math.max(1, ...entries.map(([, n]) => n));
  const headingId = uid('chart');
  return h(
    'figure',
    { class: 'chart', 'aria-labelledby': headingId },
    h('figcaption', { id: headingId }, title),
    entries.length
      ? h(
          'ul',
          { class: 'bars' },
          entries.map(([label, n]) =>
            h(
              'li',
              { class: 'bar-row' },
              h('span', { class: 'bar-label', title: label }, label),
              h(
                'span',
                { class: 'bar-track', 'aria-hidden': 'true' },
                h('span', { class: 'bar-fill', style: `width: ${(n / max) * 100}%` }),
              ),
              h('span', { class: 'bar-value' }, String(n)),
            ),
          ),
        )
      : h('p', { class: 'hint' }, emptyText),
  );
}

function describePlanEvent(event) {
  if (event.status === 'done') return `Plan ready: ${plural(event.total, 'entry', 'entries')}.`;
  return event.message || event.status;
}

const PLAN_STAGES = { loading: 15, planning: 50, done: 100 };

export function describeExecution(event) {
  if (event.status === 'executing' && 'mode' in event) {
    return `${event.mode === 'move' ? 'Moving' : 'Copying'} ${plural(event.total, 'file')}…`;
  }
  if (event.status === 'executing') return `${event.done} of ${plural(event.total, 'file')} done.`;
  if (event.status === 'done' && 'errors' in event) {
    // Videos, RAW files and sidecars placed beside their photos, counted on their own so
    // that none of them goes unmentioned.
    const companions =
      typeof event.companions_placed === 'number'
        ? ` ${plural(event.companions_placed, 'companion file')} (Live Photo videos, RAW files, sidecars) placed with ${event.companions_placed === 1 ? 'its photo' : 'their photos'}.`
        : '';
    return `Finished: ${event.done} of ${plural(event.total, 'file')} done, ${plural(event.errors, 'error')}.${companions}`;
  }
  return event.message || event.status;
}

/**
 * `defaults` is a promise of the service's plan defaults (GET /api/defaults): the form
 * shows them once they arrive and a plan request always sends every key.
 */
export function createOrganiseView(api, root, defaults) {
  const outputId = uid('output-folder');
  const outputInput = h('input', {
    id: outputId,
    type: 'text',
    name: 'output_path',
    required: true,
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: '/home/me/Pictures/Organised',
  });
  const memory = recall();
  outputInput.value = typeof memory.output === 'string' ? memory.output : '';
  const fields = OPTION_FIELDS.map((field) => ({ field, ...optionField(field, '') }));
  // The service's defaults first, then what the user chose last time over them.
  const optionsShown = defaults.then(
    (options) => {
      const chosen = { ...options, ...(memory.options || {}) };
      for (const f of fields) if (f.field.key in chosen) f.set(chosen[f.field.key]);
    },
    () => {},
  );
  const rememberOptions = async () => {
    try {
      memorise({ options: await readOptions() });
    } catch {
      // Without the service's defaults there is nothing sound to remember.
    }
  };
  for (const f of fields) f.watch(rememberOptions);
  outputInput.addEventListener('input', () => memorise({ output: outputInput.value }));
  const form = h(
    'div',
    { class: 'plan-form' },
    h(
      'div',
      { class: 'field wide' },
      h('label', { for: outputId }, 'Output folder'),
      outputInput,
      h(
        'p',
        { class: 'hint' },
        'The new folder tree is made here; nothing is written until you copy or move.',
      ),
    ),
    h(
      'fieldset',
      { class: 'options' },
      h('legend', {}, 'Plan options'),
      h(
        'div',
        { class: 'options-grid' },
        fields.map((f) => f.node),
      ),
    ),
  );

  let plan = null;
  let planRoot = '';
  const preview = h('section', {
    class: 'card plan-preview',
    'aria-label': 'Plan preview',
    hidden: true,
  });

  async function readOptions() {
    let base;
    try {
      base = await defaults;
    } catch (e) {
      throw new Error(`The plan options could not be read from the service: ${e.message}`);
    }
    const options = { ...base };
    for (const f of fields) options[f.field.key] = f.read(base);
    return options;
  }

  function charts(summary) {
    return h(
      'div',
      { class: 'charts' },
      barChart('Files per folder', summary.folders || {}, 'No folders.'),
      barChart('Photos per year', summary.years || {}, 'No year folders in this plan.'),
    );
  }

  function showPlan(event) {
    plan = event.plan || {};
    // The folder as the service wrote the plan below it, normalised by its own rule.
    planRoot = event.root ?? planRoot;
    const tree = buildTree(plan, planRoot, event.sources, event.companion_of);
    clear(
      preview,
      h('h3', {}, 'The plan'),
      h('p', { class: 'plan-total' }, `${plural(event.total, 'file')} to place below ${planRoot}.`),
      charts(event),
      leftBehindSection(event.not_organised),
      h('h4', {}, 'Folder tree'),
      h('ul', { class: 'tree', role: 'list' }, folderNode(tree, { open: true })),
    );
    preview.hidden = false;
    execute.setBlocked(false);
    execute.setMessage(`Ready to carry out ${plural(event.total, 'entry', 'entries')}.`);
    memorise({
      summary: {
        root: planRoot,
        total: event.total,
        folders: event.folders || {},
        years: event.years || {},
        made: new Date().toISOString(),
      },
    });
  }

  // After a reload: the last plan's summary. The plan itself is made again before it
  // is carried out, from the catalogue as it is then.
  function showRememberedPlan(summary) {
    if (!summary || typeof summary.total !== 'number') return;
    clear(
      preview,
      h('h3', {}, 'The last plan'),
      h(
        'p',
        { class: 'plan-total' },
        `${plural(summary.total, 'file')} to place below ${summary.root}.`,
      ),
      h(
        'p',
        { class: 'hint' },
        'Made before this page was reloaded. Generate the plan again to copy or move the files; it is made afresh from the catalogue.',
      ),
      charts(summary),
    );
    preview.hidden = false;
    generate.setMessage(`The last plan had ${plural(summary.total, 'entry', 'entries')}.`);
  }

  const generate = new StepCard({
    key: 'plan',
    number: 6,
    title: 'Generate a plan',
    help: 'Works out where each photo goes in a new folder tree. Nothing on disk changes yet.',
    actionLabel: 'Generate plan',
    controls: [form],
    onRun: async (card) => {
      const output = outputInput.value.trim();
      if (!output) {
        outputInput.focus();
        throw new Error('Type the output folder first.');
      }
      const options = await readOptions();
      plan = null;
      planRoot = output;
      preview.hidden = true;
      execute.setBlocked(true);
      const last = await api.postStream(
        '/api/plan/generate',
        { output_path: output, options },
        (event) => {
          if (event.status === 'error') return;
          if (PLAN_STAGES[event.status]) card.setProgress(PLAN_STAGES[event.status]);
          card.setMessage(describePlanEvent(event));
          if (event.status === 'done') showPlan(event);
        },
      );
      return last;
    },
  });

  const errorList = h('div', { class: 'error-list', hidden: true });
  // Set once the running execution has sent its last event (done or cancelled): the card
  // may still be "running" until its stream closes, and a cancel reply arriving then must
  // not cover the run's final message.
  let executionEnded = false;
  const cancel = h(
    'button',
    {
      type: 'button',
      class: 'danger',
      disabled: true,
      onclick: async () => {
        try {
          await api.post('/api/plan/cancel', { destination: planRoot });
          // The run's own cancelled event can arrive before this reply; it has the last word.
          if (execute.state === 'running' && !executionEnded)
            execute.setMessage('Cancel requested; the run stops before its next file.');
        } catch (err) {
          announce(`Could not ask for cancelling: ${err.message}`, 'error');
        }
      },
    },
    'Cancel',
  );

  const execute = new StepCard({
    key: 'execute',
    number: 7,
    title: 'Copy or move the files',
    help: 'Carries out the plan. Copying leaves the originals where they are; moving takes them out of their folders. Copies for People folders are always copies.',
    actionLabel: 'Copy files',
    beforeRun: async (card, mode = 'copy') => {
      if (!plan || mode !== 'move') return true;
      const sure = await confirmAction({
        title: 'Move the photos?',
        message: `${plural(Object.keys(plan).length, 'file')} will be moved into ${planRoot}. The originals leave their current folders; the catalogue follows them to their new places, with their analysis, faces and names.`,
        confirmLabel: 'Move files',
      });
      if (!sure) card.setMessage('Nothing moved.');
      return sure;
    },
    onRun: async (card, mode = 'copy') => {
      if (!plan) throw new Error('Generate a plan first.');
      errorList.hidden = true;
      executionEnded = false;
      resumeBox.hidden = true;
      memorise({ run: { root: planRoot, mode, total: Object.keys(plan).length, ended: false } });
      const last = await api.postStream(
        '/api/plan/execute',
        { plan, mode, destination: planRoot },
        (event) => {
          if (event.status === 'cancelled' || event.status === 'done') executionEnded = true;
          if (event.status === 'error') return;
          if (typeof event.percent === 'number') card.setProgress(event.percent);
          else if (event.total > 0 && typeof event.done === 'number')
            card.setProgress((event.done / event.total) * 100);
          card.setMessage(describeExecution(event));
          if (event.status === 'done' && 'errors' in event) showErrors(event);
          if (event.status === 'cancelled')
            card.setResult(
              `Stopped: ${event.done} of ${plural(event.total, 'file')} were done before the cancel. Run it again to carry on where it stopped.`,
            );
        },
      );
      if (last && last.already_there)
        card.setResult(
          `${plural(last.already_there, 'file')} were already in place from an earlier run and were left as they are.`,
        );
      if (last && (last.status === 'done' || last.status === 'cancelled'))
        memorise({ run: { ...recall().run, ended: true } });
      checkJournal(planRoot);
      return last;
    },
  });

  // Undo: everything the program copied or moved into an output folder, as the
  // folder's journal records it.
  const undoRoot = () => (plan ? planRoot : outputInput.value.trim());
  const undo = new StepCard({
    key: 'undo',
    number: 8,
    title: 'Undo copying or moving',
    help: 'Takes back what was copied or moved into the output folder: moved photos return to their old places, copies are removed. A file that changed since, or whose old place is taken now, is left where it is and listed.',
    actionLabel: 'Undo',
    beforeRun: async (card) => {
      const root = undoRoot();
      if (!root) throw new Error('Type the output folder first.');
      const sure = await confirmAction({
        title: 'Undo?',
        message: `Everything this program copied or moved into ${root} is taken back.`,
        confirmLabel: 'Undo',
      });
      if (!sure) card.setMessage('Nothing undone.');
      return sure;
    },
    onRun: async (card) => {
      const root = undoRoot();
      errorList.hidden = true;
      const last = await api.postStream('/api/plan/undo', { destination: root }, (event) => {
        if (event.status === 'error') return;
        if (event.total > 0 && typeof event.done === 'number')
          card.setProgress((event.done / event.total) * 100);
        if (event.status === 'undoing')
          card.setMessage(`${event.done} of ${plural(event.total, 'file')} taken back.`);
        else if (event.status === 'done' && 'left' in event) {
          card.setMessage(
            `Undone: ${plural(event.done, 'file')} taken back, ${plural(event.left, 'file')} left where they are.`,
          );
          showLeft(event);
        } else card.setMessage(event.message || event.status);
      });
      // The card stays in view with what the undo did, even when nothing is left to take back.
      checkJournal(root, { afterUndo: true });
      return last;
    },
  });
  const undoCancel = cancel.cloneNode(true);
  undoCancel.addEventListener('click', () =>
    api.post('/api/plan/cancel', { destination: undoRoot() }).catch(() => {}),
  );
  undo.actions.append(undoCancel);
  undo.whileRunning.push(undoCancel);
  const leftList = h('div', { class: 'error-list', hidden: true });
  undo.extra.append(leftList);
  undo.node.hidden = true;

  function showLeft(event) {
    const shown = event.left_list || [];
    leftList.hidden = !event.left;
    if (!event.left) return;
    clear(
      leftList,
      h('h4', {}, `${plural(event.left, 'file')} left where they are`),
      h(
        'ul',
        {},
        shown.map((e) => h('li', {}, h('code', {}, e.file), ': ', e.reason)),
      ),
    );
  }

  // The Undo card shows for any output folder that holds a journal with work to undo;
  // right after an undo it stays, so its outcome can be read. A copy or move that this
  // browser began there and never saw end (the page was closed or reloaded) is offered
  // to be continued or undone.
  //
  // A run this page lost on a reload goes on at the service until it notices the closed
  // stream, and a run of another window goes on until it ends: while one of them runs,
  // the journal's counts still grow, so the page follows the run and reads the journal
  // again once it has stopped, rather than showing a count that is already out of date.
  let journalTicket = 0;
  async function checkJournal(root, { afterUndo = false } = {}) {
    const ticket = (journalTicket += 1);
    if (!root || !root.startsWith('/')) {
      undo.node.hidden = true;
      resumeBox.hidden = true;
      return;
    }
    try {
      // Asked before the journal is read: a run found stopped here cannot add to what the
      // journal says after.
      const stillRunning = await runElsewhere();
      const reply = await api.post('/api/plan/journal', { destination: root });
      if (ticket !== journalTicket) return;
      undo.node.hidden = !reply.undoable && !afterUndo;
      if (reply.undoable && !afterUndo)
        undo.setMessage(`${plural(reply.undoable, 'file')} in ${root} can be taken back.`);
      undo.setBlocked(!reply.undoable);
      offerToContinue(root, reply, { stopping: stillRunning });
      if (stillRunning) {
        await untilRunsStop();
        if (ticket === journalTicket) await checkJournal(root, { afterUndo });
      }
    } catch {
      if (ticket === journalTicket) undo.node.hidden = !afterUndo;
    }
  }

  // Whether the service runs a copy, move or undo that this page is not running itself.
  async function runElsewhere() {
    if (execute.state === 'running' || undo.state === 'running') return false;
    const st = await api.get('/api/status').catch(() => null);
    return Boolean(st?.running?.execute || st?.running?.undo);
  }

  async function untilRunsStop() {
    while (await runElsewhere()) await new Promise((r) => setTimeout(r, RUN_FOLLOW_MS));
  }

  const resumeText = h('p', { class: 'resume-text' });
  const resumeButton = h(
    'button',
    { type: 'button', class: 'primary', onclick: () => continueRun() },
    'Continue',
  );
  const resumeBox = h(
    'div',
    { class: 'notice resume', role: 'status', hidden: true },
    resumeText,
    h('div', { class: 'step-actions' }, resumeButton),
  );

  function offerToContinue(root, reply, { stopping = false } = {}) {
    const run = recall().run;
    const cut = run && !run.ended && run.root === root && execute.state !== 'running';
    resumeBox.hidden = !cut;
    if (!cut) return;
    const verb = run.mode === 'move' ? 'moved' : 'copied';
    const noun = run.mode === 'move' ? 'move' : 'copy';
    // Continuing while the cut-off run still holds the folder would be refused.
    resumeButton.disabled = stopping;
    if (stopping) {
      resumeText.textContent = `${reply.placed} of ${plural(run.total, 'file')} ${verb} into ${root} so far; the ${noun} the page left is still stopping…`;
      execute.setMessage(`The last ${noun} is stopping part-way.`);
      return;
    }
    resumeText.textContent = `${reply.placed} of ${plural(run.total, 'file')} were ${verb} into ${root} before the page closed — continue, or undo what was done.`;
    execute.setMessage(`The last ${noun} stopped part-way.`);
  }

  // Makes the plan again with the remembered options and carries it out in the mode of
  // the run that was cut off; files already in place are left as they are.
  async function continueRun() {
    const run = recall().run;
    if (!run) return;
    outputInput.value = run.root;
    resumeBox.hidden = true;
    await generate.run();
    if (plan) await execute.run(run.mode);
  }

  outputInput.addEventListener('change', () => checkJournal(outputInput.value.trim()));
  execute.addAction('Move files…', ['move'], 'secondary');
  execute.actions.append(cancel);
  execute.whileRunning.push(cancel);
  execute.extra.append(resumeBox, errorList);
  execute.setBlocked(true);
  execute.setMessage('Generate a plan first.');

  function showErrors(event) {
    if (!event.errors) {
      errorList.hidden = true;
      return;
    }
    const shown = event.error_list || [];
    clear(
      errorList,
      h(
        'h4',
        {},
        `${plural(event.errors, 'file')} could not be placed${event.errors > shown.length ? ` (first ${shown.length} shown)` : ''}`,
      ),
      h(
        'ul',
        {},
        shown.map((e) => h('li', {}, h('code', {}, e.file), ': ', e.error)),
      ),
    );
    errorList.hidden = false;
  }

  clear(root, generate.node, preview, execute.node, undo.node);
  // Back where the user was: the last plan's summary, and what the folder's journal says.
  showRememberedPlan(memory.summary);
  optionsShown.then(() => checkJournal(outputInput.value.trim()));
  return { generate, execute, undo, outputInput };
}
