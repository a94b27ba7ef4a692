// The uptime reports: of every host, or (when the page names a host) of
// that host's services, over a chosen range, with the averages.

import { ApiError, getJSON } from './api.js';
import { bindFilters } from './filters.js';
import { labelled } from './hostnames.js';
import { frame } from './layout.js';
import { showFinalRefusal } from './live.js';
import { $, dateTime, el, fill, keepParams, led, pageParams, showMessage } from './ui.js';

frame();

// The report's range codes; the ranges of a month and longer only while
// events are kept that long (the page's RangeMax).
const RANGES = [
  { code: 0, label: 'Today' },
  { code: 4, label: 'Last week', limited: true },
  { code: 5, label: 'Last month', limited: true },
  { code: 6, label: 'Last 3 months', limited: true },
  { code: 7, label: 'Last 6 months', limited: true },
  { code: 8, label: 'Last year', limited: true },
  { code: 10, label: 'Everything kept' },
  { code: 11, label: 'Custom' },
];

const params = pageParams();
const hostId = /^\d+$/.test(document.body.dataset.host || '') ? document.body.dataset.host : '';
const rangeMax = Number(document.body.dataset.rangeMax) || 8;

function epoch(date, endOfDay) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date || '')) return '';
  const [year, month, day] = date.split('-').map(Number);
  const start = new Date(year, month - 1, day).getTime() / 1000;
  return String(endOfDay ? Math.min(start + 86399, Math.floor(Date.now() / 1000)) : start);
}

// An uptime percentage drawn in the LED colours, with the number as its word.
function uptime(value, active) {
  if (!active) return el('span', { class: 'muted' }, '–');
  const number = Number(value);
  const colour = number >= 99.9 ? 2 : number >= 95 ? 1 : 0;
  return led(colour, `${number.toFixed(2)} %`);
}

// A host's name leads to its services' report over the same range.
function nameCell(item) {
  if (hostId) return item.name;
  const query = params.toString();
  return el('a', { href: `/reports/uptime/host/${encodeURIComponent(item.id)}${query ? `?${query}` : ''}` }, item.name);
}

// The browser's day so far: its midnight and now, in epoch seconds.
function today() {
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return [String(Math.floor(midnight.getTime() / 1000)), String(Math.floor(now.getTime() / 1000))];
}

// The report is whole on the page: it sorts here, by a column's value, with
// the order kept in the URL.
function seconds(downtime) {
  const units = { d: 86400, h: 3600, m: 60, s: 1 };
  let total = 0;
  for (const [, count, unit] of String(downtime || '').matchAll(/(\d+)\s*([dhms])/g)) total += Number(count) * units[unit];
  return total;
}

const SORTS = {
  name: (item) => String(item.name || '').toLowerCase(),
  uptime: (item) => (item.active ? Number(item.uptime) : -1),
  downtime: (item) => seconds(item.downtime),
  events: (item) => Number(item.events),
};

function sortItems(items) {
  const sort = SORTS[params.get('sort')] ? params.get('sort') : 'name';
  const sign = params.get('dir') === 'desc' ? -1 : 1;
  const key = SORTS[sort];
  items.sort((a, b) => {
    const x = key(a);
    const y = key(b);
    return (x < y ? -1 : x > y ? 1 : 0) * sign;
  });
}

function sortHeader(name, label, num) {
  const sort = SORTS[params.get('sort')] ? params.get('sort') : 'name';
  const dir = params.get('dir') === 'desc' ? 'desc' : 'asc';
  const button = el('button', { type: 'button', 'data-sort': name }, label);
  button.addEventListener('click', async () => {
    params.set('dir', sort === name && dir === 'asc' ? 'desc' : 'asc');
    params.set('sort', name);
    keepParams(params);
    await load();
    // The table is drawn anew: the keyboard stays on the same header.
    const again = document.querySelector(`#uptime-table th button[data-sort="${name}"]`);
    if (again) again.focus();
  });
  return el(
    'th',
    { scope: 'col', class: num ? 'num' : null, 'aria-sort': sort === name ? (dir === 'asc' ? 'ascending' : 'descending') : 'none' },
    button,
  );
}

async function load() {
  const range = params.get('range') || '0';
  const custom = range === '11';
  for (const label of document.querySelectorAll('#filters .custom')) label.classList.toggle('hidden', !custom);
  if (custom && !(epoch(params.get('from')) && epoch(params.get('to'), true))) {
    showMessage($('#message'), 'Choose the first and the last day of the range.');
    return;
  }
  try {
    const [datefrom, dateto] = custom ? [epoch(params.get('from'), false), epoch(params.get('to'), true)] : range === '0' ? today() : ['', ''];
    const report = await getJSON(hostId ? '/reports/uptime/host/get' : '/reports/uptime/get', {
      id: hostId,
      // Today is the browser's day: asked for as a range of its own.
      range: range === '0' ? '11' : range,
      datefrom,
      dateto,
    });
    showMessage($('#message'), '');
    // Hosts of one name are told apart as in the status list.
    const items = hostId ? report.items || [] : await labelled(report.items || []);
    const span = el('span', { class: 'muted' }, 'From ', dateTime(report.datefrom), ' to ', dateTime(report.dateto));
    // Without a monitored entry there is no average to show.
    if (items.some((item) => item.active)) {
      fill(
        $('#totals'),
        'Average uptime ',
        el('strong', {}, `${Number(report.uptime).toFixed(2)} %`),
        ', average downtime ',
        el('strong', {}, report.downtime),
        ' · ',
        span,
      );
    } else {
      fill($('#totals'), span);
    }
    sortItems(items);
    const what = hostId ? 'Service' : 'Host';
    fill(
      $('#report'),
      items.length === 0
        ? el('p', { class: 'empty' }, hostId ? 'This host has no services yet.' : 'No hosts yet: the report fills as agents report.')
        : el(
            'div',
            { class: 'table-box' },
            el(
              'table',
              { id: 'uptime-table' },
              el(
                'thead',
                {},
                el(
                  'tr',
                  {},
                  sortHeader('name', what),
                  el('th', { scope: 'col' }, 'Monitored'),
                  sortHeader('uptime', 'Uptime', true),
                  sortHeader('downtime', 'Downtime', true),
                  sortHeader('events', 'Events', true),
                ),
              ),
              el(
                'tbody',
                {},
                items.map((item) =>
                  el(
                    'tr',
                    { 'data-item': item.id },
                    el('td', {}, nameCell(item)),
                    el('td', {}, item.active ? 'Yes' : led(3, 'Not monitored')),
                    el('td', { class: 'num' }, uptime(item.uptime, item.active)),
                    el('td', { class: 'num' }, item.downtime),
                    el('td', { class: 'num' }, String(item.events)),
                  ),
                ),
              ),
            ),
          ),
    );
  } catch (error) {
    if (showFinalRefusal(error)) return;
    showMessage($('#message'), `Could not make the report: ${error.message}`);
  }
}

// The form writes only the ranges it knows and dates: any other range, or a
// bound of a custom range that is no date, came with the address, which is
// at fault as a range the analytics page's server refuses is.
function badAddress() {
  const range = params.get('range');
  if (range && !RANGES.some((known) => String(known.code) === range)) return true;
  return range === '11' && [params.get('from'), params.get('to')].some((bound) => bound && !epoch(bound));
}

if (badAddress()) {
  showFinalRefusal(new ApiError(400, 'The range is none this page takes'));
} else {
  const select = $('#filters select[name="range"]');
  for (const range of RANGES) {
    if (range.limited && range.code > rangeMax) continue;
    select.append(el('option', { value: range.code }, range.label));
  }
  bindFilters($('#filters'), params, load);
  load();
}
