// Wires the page together: the views, the navigation between them, and the
// refreshes that follow a step (a scan changes the events, grouping the events...).

import { createApi } from './api.js';
import { createPipeline } from './steps.js';
import { createPeopleView, createEventsView, createDuplicatesView } from './library.js';
import { createOrganiseView } from './organise.js';

const VIEWS = ['steps', 'people', 'events', 'duplicates', 'organise'];

export function start(base) {
  const api = createApi(base);
  document.getElementById('api-base').textContent = api.base;

  const people = createPeopleView(api, document.getElementById('people-list'));
  const events = createEventsView(api, document.getElementById('events-list'));
  const duplicates = createDuplicatesView(api, document.getElementById('duplicates-list'));
  const organise = createOrganiseView(api, document.getElementById('organise-steps'));

  // A view's list is loaded when the view is first shown, and again after a
  // step that changed what it lists.
  const loaders = { people: people.load, events: events.load, duplicates: duplicates.load };
  const stale = new Set(Object.keys(loaders));
  const refresh = (name) => {
    stale.add(name);
    if (current === name) show(name);
  };

  const pipeline = createPipeline(api, {
    catalogueChanged: () => ['events', 'duplicates'].forEach(refresh),
    peopleChanged: () => refresh('people'),
    eventsChanged: () => refresh('events'),
    duplicatesChanged: () => refresh('duplicates'),
  });
  const steps = document.getElementById('pipeline-steps');
  for (const card of [pipeline.scan, pipeline.analyse, pipeline.faces, pipeline.events, pipeline.duplicates]) {
    steps.append(card.node);
  }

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
      loaders[name]();
    }
    return changed;
  }

  window.addEventListener('hashchange', () => {
    if (show(location.hash.slice(1))) document.getElementById(`view-${current}-title`).focus();
  });
  show(location.hash.slice(1));

  // Reload a view's list on demand.
  for (const button of document.querySelectorAll('[data-reload]')) {
    button.addEventListener('click', () => loaders[button.dataset.reload]());
  }

  return { api, pipeline, organise };
}
