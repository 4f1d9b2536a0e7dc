// Talking to the Nimbrel service: JSON calls and the two kinds of progress
// streams. Every URL is built from the base handed in by index.html, whose
// API line the service rewrites for the port it actually listens on.

/** A reply with a status other than 2xx; `detail` is the service's own message. */
export class HttpError extends Error {
  constructor(status, detail) {
    super(detail || `HTTP ${status}`);
    this.status = status;
    this.detail = detail;
  }
  /** The service answers 501 for features that are not built yet. */
  get unavailable() {
    return this.status === 501;
  }
}

async function errorFrom(response) {
  let detail = '';
  try {
    const text = await response.text();
    try {
      const body = JSON.parse(text);
      detail = typeof body.detail === 'string' ? body.detail : JSON.stringify(body.detail ?? body);
    } catch {
      detail = text.trim();
    }
  } catch {
    // The body could not be read; the status alone has to do.
  }
  return new HttpError(response.status, detail || response.statusText);
}

// Statuses after which a job sends nothing more.
const FINAL_STATUSES = new Set(['done', 'error', 'cancelled']);

/** Splits a server-sent-events text into complete events; returns [events, rest]. */
export function splitEvents(buffer) {
  const events = [];
  const text = buffer.replace(/\r\n?/g, '\n');
  const blocks = text.split('\n\n');
  const rest = blocks.pop();
  for (const block of blocks) {
    const data = block
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
    if (data.length) events.push(data.join('\n'));
  }
  return [events, rest];
}

function parseEvent(text) {
  try {
    const event = JSON.parse(text);
    if (event && typeof event === 'object') return event;
  } catch {
    // fall through
  }
  return { status: 'error', message: `Unreadable progress event: ${text.slice(0, 200)}` };
}

export function createApi(base) {
  const root = base.replace(/\/+$/, '');
  const url = (path) => root + path;

  async function request(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(url(path), init);
    } catch (err) {
      throw new HttpError(0, `The service at ${root} cannot be reached (${err.message}).`);
    }
    if (!response.ok) throw await errorFrom(response);
    return response.json();
  }

  /**
   * Runs a job whose progress comes on a GET stream, through EventSource.
   * Resolves with the last event. A route that refuses the stream (404, 501)
   * makes EventSource give up without telling why, so the reason is then
   * asked for once with a plain request. Aborting `signal` closes the stream and
   * resolves with { status: 'stopped', last }.
   */
  function getStream(path, onEvent, { signal } = {}) {
    return new Promise((resolve, reject) => {
      const source = new EventSource(url(path));
      let last = null;
      // Stop: closing the stream makes the service abandon the job at its current
      // step; what it committed stays in the catalogue.
      signal?.addEventListener(
        'abort',
        () => {
          source.close();
          resolve({ status: 'stopped', last });
        },
        { once: true },
      );
      source.onmessage = (message) => {
        last = parseEvent(message.data);
        onEvent(last);
        if (FINAL_STATUSES.has(last.status)) {
          // Closing here keeps EventSource from reconnecting, which would run the job again.
          source.close();
          resolve(last);
        }
      };
      source.onerror = async () => {
        source.close();
        if (last) {
          if (FINAL_STATUSES.has(last.status)) resolve(last);
          else reject(new HttpError(0, 'The progress stream broke off before the step finished.'));
          return;
        }
        reject(await whyRefused(path));
      };
    });
  }

  async function whyRefused(path) {
    const controller = new AbortController();
    try {
      const response = await fetch(url(path), { signal: controller.signal });
      if (!response.ok) return await errorFrom(response);
      controller.abort();
      return new HttpError(0, 'The progress stream could not be opened.');
    } catch {
      return new HttpError(0, `The service at ${root} cannot be reached.`);
    }
  }

  /** Runs a job whose progress comes on the body of a POST reply. Resolves with the last event. */
  async function postStream(path, body, onEvent) {
    let response;
    try {
      response = await fetch(url(path), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch (err) {
      throw new HttpError(0, `The service at ${root} cannot be reached (${err.message}).`);
    }
    if (!response.ok) throw await errorFrom(response);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    let last = null;
    const deliver = (texts) => {
      for (const text of texts) {
        last = parseEvent(text);
        onEvent(last);
      }
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      let events;
      [events, buffer] = splitEvents(buffer + value);
      deliver(events);
    }
    deliver(splitEvents(buffer + '\n\n')[0]);
    if (!last || !FINAL_STATUSES.has(last.status)) {
      throw new HttpError(0, 'The progress stream broke off before the step finished.');
    }
    return last;
  }

  return {
    base: root,
    url,
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body),
    delete: (path) => request('DELETE', path),
    getStream,
    postStream,
  };
}
