// The grouping step's trip controls: the switch that joins the days of a trip into one
// event (on unless the user turned it off), and the home that trips are measured from.

import { h, uid, announce } from './ui.js';

const TRIPS_KEY = 'nimbrel.trips';

function tripsRemembered() {
  try {
    return localStorage.getItem(TRIPS_KEY) !== 'off';
  } catch {
    return true;
  }
}

function rememberTrips(on) {
  try {
    localStorage.setItem(TRIPS_KEY, on ? 'on' : 'off');
  } catch {
    // Storage may be off; the switch then starts on every visit.
  }
}

function describeHome(home) {
  if (home.lat === null || home.lat === undefined) {
    return 'Home: not known yet (no photo with a position).';
  }
  const where = `${home.lat.toFixed(4)}, ${home.lon.toFixed(4)}`;
  return home.source === 'user'
    ? `Home: ${where} (set by you).`
    : `Home: ${where} (the place with the most days of photos).`;
}

export function tripsControls(api) {
  const switchId = uid('trips');
  const tripsBox = h('input', { id: switchId, type: 'checkbox', checked: tripsRemembered() });
  tripsBox.addEventListener('change', () => rememberTrips(tripsBox.checked));

  const homeText = h('p', { class: 'hint home-text', 'aria-live': 'polite' }, 'Home: …');
  const latId = uid('home-lat');
  const lonId = uid('home-lon');
  const lat = h('input', { id: latId, type: 'number', step: 'any', min: '-90', max: '90' });
  const lon = h('input', { id: lonId, type: 'number', step: 'any', min: '-180', max: '180' });

  function show(home) {
    homeText.textContent = describeHome(home);
    if (home.lat !== null && home.lat !== undefined) {
      lat.value = String(home.lat);
      lon.value = String(home.lon);
    }
  }

  async function refresh() {
    try {
      show(await api.get('/api/events/home'));
    } catch (err) {
      homeText.textContent = `Home could not be read: ${err.message}`;
    }
  }

  const setButton = h(
    'button',
    {
      type: 'button',
      class: 'small',
      onclick: async () => {
        if (lat.value === '' || lon.value === '') {
          announce('Type the latitude and longitude of your home first.', 'error');
          (lat.value === '' ? lat : lon).focus();
          return;
        }
        try {
          show(
            await api.post('/api/events/home', { lat: Number(lat.value), lon: Number(lon.value) }),
          );
          announce('Home set. Group the events again to use it.');
        } catch (err) {
          announce(`Could not set the home: ${err.message}`, 'error');
        }
      },
    },
    'Set home',
  );
  const inferButton = h(
    'button',
    {
      type: 'button',
      class: 'small',
      onclick: async () => {
        try {
          show(await api.delete('/api/events/home'));
          announce('Home is taken from the photos again.');
        } catch (err) {
          announce(`Could not reset the home: ${err.message}`, 'error');
        }
      },
    },
    'Use home from photos',
  );

  const node = h(
    'div',
    { class: 'field trips-field' },
    h(
      'label',
      { for: switchId, class: 'switch' },
      tripsBox,
      ' Join the days of a trip away from home into one event',
    ),
    h(
      'p',
      { class: 'hint' },
      'A trip is time more than 50 km from home; its days become one event named after its town.',
    ),
    homeText,
    h(
      'details',
      { class: 'home-editor' },
      h('summary', {}, 'Change home'),
      h('label', { for: latId }, 'Latitude'),
      lat,
      h('label', { for: lonId }, 'Longitude'),
      lon,
      setButton,
      inferButton,
    ),
  );
  refresh();
  return { node, tripsOn: () => tripsBox.checked, refresh };
}
