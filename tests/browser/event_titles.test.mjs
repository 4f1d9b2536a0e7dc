// The titles the events view shows for stored event names and dates, the newest-first
// order, and how two events that would read the same are told apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dayRange, eventTitle, newestFirst, distinctTitles } from '../../web/event_titles.js';

const event = (id, name, start, end = start) => ({ id, name, start_date: start, end_date: end });

test('titles read the name without its date, then the days', () => {
  const cases = [
    [event(1, '2023_07_14_Split', '2023-07-14T09:00:00', '2023-07-18T19:00:00'), 'Split · 14–18 Jul 2023'],
    [event(2, '2023_12_24_Christmas', '2023-12-24T17:00:00', '2023-12-24T21:00:00'), 'Christmas · 24 Dec 2023'],
    [event(3, '2023_07_15_Food_&_Dining', '2023-07-15T12:00:00'), 'Food & Dining · 15 Jul 2023'],
    [event(4, '2023_12_30_Vienna', '2023-12-30T10:00:00', '2024-01-02T15:00:00'), 'Vienna · 30 Dec 2023 – 2 Jan 2024'],
    [event(5, '2023_06_29_Novi_Sad', '2023-06-29T10:00:00', '2023-07-02T10:00:00'), 'Novi Sad · 29 Jun – 2 Jul 2023'],
    [event(6, 'Undated_Pets', null), 'Undated photos'],
    [event(7, 'Ljeto u Splitu', '2023-07-14T09:00:00'), 'Ljeto u Splitu · 14 Jul 2023'],
    [event(8, 'Unknown_Date_City_Trip', 'not a date'), 'City Trip'],
    [event(9, '', '2023-07-14T09:00:00'), 'Event · 14 Jul 2023'],
  ];
  for (const [e, title] of cases) assert.equal(eventTitle(e), title, e.name);
  assert.equal(dayRange(null, null), '');
});

test('newest first, undated last, and the same titles told apart by time, then number', () => {
  const events = [
    event(1, 'Undated_Misc', null),
    event(2, '2023_07_15_Beach_Trip', '2023-07-15T09:00:00', '2023-07-15T12:00:00'),
    event(3, '2023_07_15_Beach_Trip', '2023-07-15T18:30:00', '2023-07-15T20:00:00'),
    event(4, '2024_02_03_Snow_Day', '2024-02-03T11:00:00'),
    event(5, '2023_07_15_Beach_Trip', '2023-07-15T18:30:00', '2023-07-15T20:00:00'),
  ];
  const ordered = newestFirst(events);
  assert.deepEqual(
    ordered.map((e) => e.id),
    [4, 5, 3, 2, 1],
  );
  assert.deepEqual(events.map((e) => e.id), [1, 2, 3, 4, 5], 'the list given is left as it was');
  const titles = distinctTitles(ordered);
  assert.equal(titles.get(4), 'Snow Day · 3 Feb 2024');
  assert.equal(titles.get(2), 'Beach Trip · 15 Jul 2023, 09:00–12:00');
  assert.equal(titles.get(5), 'Beach Trip · 15 Jul 2023, 18:30–20:00 (1)');
  assert.equal(titles.get(3), 'Beach Trip · 15 Jul 2023, 18:30–20:00 (2)');
  assert.equal(new Set(titles.values()).size, events.length);
});
