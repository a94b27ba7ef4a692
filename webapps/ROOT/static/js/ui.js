// Small helpers of every page: elements built from text (never from
// markup), states, times and sizes as people read them, a list that pages
// and sorts on the server, and refreshing while the tab is visible.

// An element with attributes and children; strings become text nodes, so
// nothing from the server is ever parsed as markup.
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') element.className = value;
    else if (name === 'text') element.textContent = value;
    else if (name.startsWith('on') && typeof value === 'function') element.addEventListener(name.slice(2), value);
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces the children of element.
export function fill(element, ...children) {
  element.replaceChildren();
  append(element, children);
  return element;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

// The LED codes of hosts and services.
export const LED_WORDS = ['Failed', 'Warning', 'OK', 'Unknown'];

export function led(code, word) {
  const known = code >= 0 && code <= 3 ? code : 3;
  return el('span', { class: `led led-${known}` }, word || LED_WORDS[known]);
}

// Event states as the event tables number them: 0 succeeded, 1 failed,
// 2 changed; drawn in the LED colours.
export const EVENT_STATES = { 0: ['Succeeded', 2], 1: ['Failed', 0], 2: ['Changed', 1] };

export function eventState(state) {
  const [word, colour] = EVENT_STATES[state] || ['Unknown', 3];
  return led(colour, word);
}

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
const absolute = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function offsetOf(date) {
  const minutes = -date.getTimezoneOffset();
  const sign = minutes < 0 ? '-' : '+';
  const hours = String(Math.floor(Math.abs(minutes) / 60)).padStart(2, '0');
  return `UTC${sign}${hours}:${String(Math.abs(minutes) % 60).padStart(2, '0')}`;
}

// A <time> for epoch seconds: relative when within a day, the browser's
// local date and time otherwise, with the exact time and offset on hover.
export function time(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value) || value <= 0) return el('span', { class: 'muted' }, '–');
  const date = new Date(value * 1000);
  const ago = (Date.now() - date.getTime()) / 1000;
  let text;
  if (ago >= 0 && ago < 60) text = 'just now';
  else if (ago >= 0 && ago < 3600) text = relative.format(-Math.round(ago / 60), 'minute');
  else if (ago >= 0 && ago < 86400) text = relative.format(-Math.round(ago / 3600), 'hour');
  else text = absolute.format(date);
  return el('time', { datetime: date.toISOString(), title: `${absolute.format(date)} (${offsetOf(date)})` }, text);
}

// A text of the server with its times ("15 Dec 2026 05:00:00 +0000") in
// the browser's zone and the page's date format.
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export function localTimes(text) {
  return String(text ?? '').replace(
    /\b(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) ([+-])(\d{2})(\d{2})\b/g,
    (whole, day, month, year, hour, minute, second, sign, offsetHours, offsetMinutes) => {
      const index = MONTHS.indexOf(month);
      if (index < 0) return whole;
      const offset = (sign === '-' ? -1 : 1) * (Number(offsetHours) * 60 + Number(offsetMinutes));
      const ms = Date.UTC(Number(year), index, Number(day), Number(hour), Number(minute), Number(second)) - offset * 60000;
      return absolute.format(new Date(ms));
    },
  );
}

// Milliseconds since the epoch in the page's date format.
export function dateText(ms) {
  return absolute.format(new Date(ms));
}

export function dateTime(seconds) {
  const date = new Date(Number(seconds) * 1000);
  return el('time', { datetime: date.toISOString(), title: offsetOf(date) }, absolute.format(date));
}

// Bytes as people read them.
export function size(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 && unit > 0 ? 1 : 0)} ${units[unit]}`;
}

export function percent(value, digits = 1) {
  const number = Number(value);
  return Number.isFinite(number) && number >= 0 ? `${number.toFixed(digits)} %` : '–';
}

// A message above the content: the server's refusal, or a confirmation.
export function showMessage(box, text, kind = 'error') {
  if (!box) return;
  if (!text) {
    fill(box).className = 'hidden';
    return;
  }
  fill(box, text).className = `message ${kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}

// The number field of form whose value the server could not take, when
// its refusal names the value ("For input string 99999999999"), and what to
// say beside it; null otherwise.
export function refusedNumber(form, message) {
  const named = /For input string (.*)$/.exec(message || '');
  if (!named) return null;
  const field = [...form.querySelectorAll('input[type=number]')].find((one) => one.value.trim() === named[1].trim());
  return field ? [field, `The server cannot take ${named[1].trim()} here: give a smaller whole number.`] : null;
}

// Set once the page shows a state that no refresh can change.
let stopped = false;

// Ends every refresh of the page (every() below) for good.
export function stopRefreshing() {
  stopped = true;
}

// Calls task now and then every period while the tab is visible; a hidden
// tab pauses it, and showing the tab again runs it at once. Nothing runs
// once stopRefreshing() was called.
export function every(period, task) {
  let timer = null;
  let running = false;
  // A call while the task runs (a filter changed) runs it again afterwards.
  let again = false;
  const run = async () => {
    clearTimeout(timer);
    timer = null;
    if (running) again = true;
    if (stopped || document.hidden || running) return;
    running = true;
    try {
      await task();
    } finally {
      running = false;
      if (stopped) {
        // Nothing more to ask.
      } else if (again) {
        again = false;
        run();
      } else if (!document.hidden) {
        timer = setTimeout(run, period);
      }
    }
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && timer === null) run();
  });
  run();
  return run;
}

// Resolves in a task of its own, so that long work done in slices lets
// the user's input and the page's drawing through between them.
export function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The page's URL parameters, and keeping them in the address so that a
// view can be bookmarked and shared.
export function pageParams() {
  return new URLSearchParams(location.search);
}

export function keepParams(params) {
  const text = params.toString();
  history.replaceState(null, '', text ? `${location.pathname}?${text}` : location.pathname);
}

// A table of one page of a server-side list. columns: {label, sort (the
// server's sort name, optional), num (right-aligned), cell(record)}.
// load(params) asks the server for the page the params describe and returns
// its answer ({records, totalRecords, startIndex, recordsReturned, sort,
// dir}); paging and sorting call reload (refresh when not given), through
// which the page shows its errors. The list's own parameters (sort, dir,
// startindex, results) live in params, which the caller shares with its
// filters.
export class ListView {
  constructor({ root, columns, params, load, empty, defaults, rowAttributes, reload }) {
    this.reload = reload || (() => this.refresh());
    this.columns = columns;
    this.params = params;
    this.load = load;
    this.empty = empty;
    this.defaults = defaults;
    this.rowAttributes = rowAttributes || (() => ({}));
    this.head = el('tr');
    this.body = el('tbody');
    this.range = el('span', { class: 'range', 'aria-live': 'polite' });
    this.previous = el('button', { type: 'button', class: 'secondary', onclick: () => this.page(-1) }, '‹ Previous');
    this.next = el('button', { type: 'button', class: 'secondary', onclick: () => this.page(1) }, 'Next ›');
    this.table = el('table', {}, el('thead', {}, this.head), this.body);
    fill(root, el('div', { class: 'table-box' }, this.table), el('div', { class: 'pager' }, this.range, this.previous, this.next));
    this.answer = null;
    // The start of the last page with rows while the page shown is past
    // the end of the list; null otherwise.
    this.lastPage = null;
  }

  value(name) {
    return this.params.get(name) || this.defaults[name];
  }

  page(direction) {
    const size = Number(this.value('results'));
    // Back from a page past the end of the list is its last page with rows,
    // not another empty one.
    const back = direction < 0 && this.lastPage !== null ? this.lastPage : null;
    const start = back ?? Math.max(0, Number(this.value('startindex') || 0) + direction * size);
    this.params.set('startindex', String(start));
    keepParams(this.params);
    return this.reload();
  }

  sortBy(name) {
    const same = this.value('sort') === name;
    this.params.set('sort', name);
    this.params.set('dir', same && this.value('dir') === 'desc' ? 'asc' : same ? 'desc' : 'asc');
    this.params.delete('startindex');
    keepParams(this.params);
    return this.reload();
  }

  // Back to the first page, after a filter changed.
  restart() {
    this.params.delete('startindex');
    keepParams(this.params);
    return this.reload();
  }

  async refresh() {
    const answer = await this.load(this.params);
    this.answer = answer;
    this.render(answer);
    return answer;
  }

  render(answer) {
    const sort = answer.sort || this.value('sort');
    const dir = answer.dir || this.value('dir');
    // The head stays while its order does, keeping the keyboard focus.
    if (this.order !== `${sort} ${dir}`) this.drawHead(sort, dir);
    this.drawBody(answer);
  }

  drawHead(sort, dir) {
    this.order = `${sort} ${dir}`;
    // The header that had the keyboard keeps it when the head is drawn anew.
    const focused = this.head.contains(document.activeElement) ? document.activeElement.dataset.sort : null;
    fill(
      this.head,
      this.columns.map((column) => {
        const attributes = { scope: 'col', class: column.num ? 'num' : null };
        if (!column.sort) return el('th', attributes, column.label);
        attributes['aria-sort'] = column.sort === sort ? (dir === 'asc' ? 'ascending' : 'descending') : 'none';
        return el('th', attributes, el('button', { type: 'button', 'data-sort': column.sort, onclick: () => this.sortBy(column.sort) }, column.label));
      }),
    );
    if (focused) this.head.querySelector(`button[data-sort="${focused}"]`)?.focus();
  }

  drawBody(answer) {
    const records = answer.records || [];
    // Rows that did not change stay as they are: no flicker, and a pointer
    // or a selection on them is kept.
    const total = Number(answer.totalRecords || 0);
    const start = Number(answer.startIndex || 0);
    const shown = Number(answer.recordsReturned || records.length);
    // A page past the end of a list that has rows says so, not that the list
    // is empty, and leads back to the first page.
    const beyond = records.length === 0 && total > 0;
    const size = Number(answer.pageSize || this.value('results'));
    this.lastPage = beyond && size > 0 ? Math.floor((total - 1) / size) * size : null;
    const drawn = JSON.stringify(records) + (beyond ? ` beyond ${total}` : '');
    if (drawn === this.drawn) {
      // Only the counts below may have changed.
    } else if (beyond) {
      this.drawn = drawn;
      const first = el('button', { type: 'button', class: 'secondary first-page', onclick: () => this.restart() }, 'First page');
      const text = `This page is past the end of the list, which has ${total} ${total === 1 ? 'row' : 'rows'}. `;
      fill(this.body, el('tr', {}, el('td', { colspan: this.columns.length, class: 'empty' }, text, first)));
    } else if (records.length === 0) {
      this.drawn = drawn;
      fill(this.body, el('tr', {}, el('td', { colspan: this.columns.length, class: 'empty' }, this.empty)));
    } else {
      this.drawn = drawn;
      fill(
        this.body,
        records.map((record) =>
          el(
            'tr',
            this.rowAttributes(record),
            this.columns.map((column) => el('td', { class: column.num ? 'num' : null }, column.cell(record))),
          ),
        ),
      );
    }
    fill(this.range, shown === 0 ? `0 of ${total}` : `${start + 1}–${start + shown} of ${total}`);
    this.previous.disabled = start <= 0;
    this.next.disabled = start + shown >= total;
  }
}
