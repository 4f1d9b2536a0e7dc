// Wires the page together: the views, the navigation between them, and the
// refreshes that follow a step (a scan changes the events, grouping the events...).

import { createApi } from './api.js';
import { useCategoryLabels } from './ui.js';
import { createPipeline } from './steps.js';
import { createEventsView, createDuplicatesView } from './library.js';
import { createPeopleView } from './people.js';
import { createOrganiseView } from './organise.js';
import { createStatus, cardStatus, lastRunText, JOB_OF_CARD } from './status.js';
import { createPhotosView } from './photos.js';
import { createViewer } from './viewer.js';
import { createSimilarView } from './similar.js';

const VIEWS = ['steps', 'photos', 'people', 'events', 'duplicates', 'organise'];

export function start(base) {
  const api = createApi(base);
  document.getElementById('api-base').textContent = api.base;

  const viewer = createViewer(api);
  const photos = createPhotosView(
    api,
    document.getElementById('photos-list'),
    viewer,
    document.getElementById('photos-search'),
  );
  // A correction of the people changes the photo grid's person filter and counts.
  const people = createPeopleView(api, document.getElementById('people-list'), {
    changed: () => refresh('photos'),
  });
  const events = createEventsView(api, document.getElementById('events-list'), viewer);
  const duplicates = createDuplicatesView(api, document.getElementById('duplicates-list'), viewer);
  const similar = createSimilarView(api, document.getElementById('similar-list'), viewer);
  // What the page shows as the service defines it: category labels and plan defaults.
  const defaults = api.get('/api/defaults');
  const labelled = defaults.then(
    (d) => useCategoryLabels(d.category_labels),
    () => {},
  );
  const organise = createOrganiseView(
    api,
    document.getElementById('organise-steps'),
    defaults.then((d) => d.plan_options),
  );

  // A view's list is loaded when the view is first shown, and again after a
  // step that changed what it lists.
  // The Duplicates view's second tab, similar photos, is read when first chosen and
  // again whenever the view reloads while it is chosen.
  let similarShown = false;
  let similarStale = true;
  const loadSimilar = () => {
    similarStale = false;
    return similar.load();
  };
  const loadDuplicates = () => {
    similarStale = true;
    if (similarShown) loadSimilar();
    return duplicates.load();
  };
  const loaders = {
    photos: photos.load,
    people: people.load,
    events: events.load,
    duplicates: loadDuplicates,
  };
  const stale = new Set(Object.keys(loaders));
  const refresh = (name) => {
    stale.add(name);
    if (current === name) show(name);
  };

  const pipeline = createPipeline(api, {
    catalogueChanged: () => ['photos', 'events', 'duplicates'].forEach(refresh),
    peopleChanged: () => ['photos', 'people'].forEach(refresh),
    eventsChanged: () => ['photos', 'events'].forEach(refresh),
    duplicatesChanged: () => refresh('duplicates'),
  });
  const cards = [
    pipeline.scan,
    pipeline.analyse,
    pipeline.faces,
    pipeline.events,
    pipeline.duplicates,
  ];
  const steps = document.getElementById('pipeline-steps');
  for (const card of cards) steps.append(card.node);

  // What the catalogue holds and how each step last ended, on every card: on opening
  // the page and after each step, in this window or (while one runs) in any other.
  const status = createStatus(api);
  const everyCard = [...cards, organise.generate, organise.execute, organise.undo];
  let poll = null;
  status.subscribe((st) => {
    for (const card of everyCard) {
      const here = card.state === 'running';
      card.setStatusLine(cardStatus(card.key, st, { runningHere: here }));
      card.setWhen(here ? '' : lastRunText(card.key, st));
    }
    // The pipeline's cards show the last run's outcome; the Organise view keeps its own.
    for (const card of cards) card.restore(st.last_runs?.[JOB_OF_CARD[card.key]]);
    pipeline.scan.showFailures(st.last_session);
    // A job this page does not run is watched until it ends, so no card claims it still runs.
    const elsewhere = everyCard.some(
      (card) => card.state !== 'running' && st.running?.[JOB_OF_CARD[card.key]],
    );
    clearTimeout(poll);
    if (elsewhere) poll = setTimeout(() => status.load(), 1500);
  });
  for (const card of everyCard) card.onSettled = () => status.load();
  // A move or an undo changes where the catalogue's photos are: the views show it.
  for (const card of [organise.execute, organise.undo]) {
    card.onSettled = () => {
      status.load();
      ['photos', 'events', 'duplicates'].forEach(refresh);
    };
  }
  status.load();

  // Leaving the page closes the streams of running steps, which ends their jobs: ask first.
  window.addEventListener('beforeunload', (e) => {
    if (document.querySelector('[data-step][data-state="running"]')) {
      e.preventDefault();
      e.returnValue = '';
    }
  });

  let current = null;
  function show(name) {
    if (!VIEWS.includes(name)) name = 'steps';
    const changed = current !== name;
    current = name;
    for (const view of VIEWS) {
      document.getElementById(`view-${view}`).hidden = view !== name;
      const link = document.querySelector(`nav a[href="#${view}"]`);
      if (view === name) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
    if (stale.has(name)) {
      stale.delete(name);
      labelled.then(() => loaders[name]());
    }
    return changed;
  }

  window.addEventListener('hashchange', () => {
    if (show(location.hash.slice(1))) document.getElementById(`view-${current}-title`).focus();
  });
  show(location.hash.slice(1));

  // The Duplicates view's tabs: exact copies (what the plan acts on) and similar photos.
  const tabs = [...document.querySelectorAll('#view-duplicates [role="tab"]')];
  function choose(tab, focus = false) {
    for (const t of tabs) {
      const chosen = t === tab;
      t.setAttribute('aria-selected', String(chosen));
      t.tabIndex = chosen ? 0 : -1;
      document.getElementById(t.getAttribute('aria-controls')).hidden = !chosen;
    }
    similarShown = tab.id === 'tab-similar';
    if (similarShown && similarStale) loadSimilar();
    if (focus) tab.focus();
  }
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => choose(tab));
    tab.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      e.preventDefault();
      choose(tabs[(i + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length], true);
    });
  });

  // Reload a view's list on demand.
  for (const button of document.querySelectorAll('[data-reload]')) {
    button.addEventListener('click', () => loaders[button.dataset.reload]());
  }

  return { api, pipeline, organise, status, viewer, photos, similar };
}
