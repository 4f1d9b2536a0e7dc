// Titles a person would give an event, built from its stored folder name and dates:
// "Split · 14–18 Jul 2023", "Christmas · 24 Dec 2023", "Undated photos". The stored
// name stays the folder name; only what the page shows changes.

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function dayOf(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(text || '');
  if (!match) return null;
  return { year: Number(match[1]), month: Number(match[2]), day: Number(match[3]) };
}

/** "24 Dec 2023", "14–18 Jul 2023", "30 Dec 2023 – 2 Jan 2024"; "" without dates. */
export function dayRange(start, end) {
  const a = dayOf(start || end);
  const b = dayOf(end || start);
  if (!a || !b) return '';
  const full = (d) => `${d.day} ${MONTHS[d.month - 1]} ${d.year}`;
  if (a.year !== b.year) return `${full(a)} – ${full(b)}`;
  if (a.month !== b.month) return `${a.day} ${MONTHS[a.month - 1]} – ${full(b)}`;
  if (a.day !== b.day) return `${a.day}–${full(b)}`;
  return full(a);
}

/**
 * The words of a stored name without its date and underscores: "2023_07_14_Split"
 * gives "Split", "2023_12_24_Food_&_Dining" "Food & Dining". A name the user typed
 * is shown as typed.
 */
export function nameWords(name) {
  const text = name || '';
  const dated = /^(?:\d{4}_\d{2}_\d{2}|Unknown_Date)_(.+)$/.exec(text);
  if (dated) return dated[1].replaceAll('_', ' ');
  return text;
}

/** The title shown for an event. */
export function eventTitle(event) {
  const name = event.name || '';
  if (!event.start_date && !event.end_date && /^Undated_/.test(name)) return 'Undated photos';
  const words = nameWords(name) || 'Event';
  const dates = dayRange(event.start_date, event.end_date);
  return dates ? `${words} · ${dates}` : words;
}

/** Events newest first by start; undated ones last. The list given is not changed. */
export function newestFirst(events) {
  return [...events].sort((a, b) => {
    const x = a.start_date || '';
    const y = b.start_date || '';
    if (x === y) return (b.end_date || '').localeCompare(a.end_date || '') || b.id - a.id;
    if (!x) return 1;
    if (!y) return -1;
    return x < y ? 1 : -1;
  });
}

/**
 * Titles for a list of events, told apart where two would read the same: first by
 * their times of day, then by their number in the list.
 */
export function distinctTitles(events) {
  const titles = new Map(events.map((e) => [e.id, eventTitle(e)]));
  const count = (map) => {
    const seen = new Map();
    for (const t of map.values()) seen.set(t, (seen.get(t) || 0) + 1);
    return seen;
  };
  let seen = count(titles);
  for (const e of events) {
    const t = titles.get(e.id);
    if (seen.get(t) > 1) {
      const from = /T(\d{2}:\d{2})/.exec(e.start_date || '');
      const to = /T(\d{2}:\d{2})/.exec(e.end_date || '');
      if (from) titles.set(e.id, `${t}, ${from[1]}${to && to[1] !== from[1] ? `–${to[1]}` : ''}`);
    }
  }
  seen = count(titles);
  const numbers = new Map();
  for (const e of events) {
    const t = titles.get(e.id);
    if (seen.get(t) > 1) {
      const n = (numbers.get(t) || 0) + 1;
      numbers.set(t, n);
      titles.set(e.id, `${t} (${n})`);
    }
  }
  return titles;
}
