// The uptime reports: of every host, or (when the page names a host) of
// that host's services, over a chosen range, with the averages.

import { getJSON } from './api.js';
import { bindFilters } from './filters.js';
import { frame } from './layout.js';
import { $, dateTime, el, fill, led, pageParams, showMessage } from './ui.js';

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

function nameCell(item) {
  if (hostId) return item.name;
  return el('a', { href: `/reports/uptime/host/${encodeURIComponent(item.id)}` }, item.name);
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
    const report = await getJSON(hostId ? '/reports/uptime/host/get' : '/reports/uptime/get', {
      id: hostId,
      range,
      datefrom: custom ? epoch(params.get('from'), false) : '',
      dateto: custom ? epoch(params.get('to'), true) : '',
    });
    showMessage($('#message'), '');
    const items = report.items || [];
    fill(
      $('#totals'),
      'Average uptime ',
      el('strong', {}, `${Number(report.uptime).toFixed(2)} %`),
      ', average downtime ',
      el('strong', {}, report.downtime),
      el('span', { class: 'muted' }, ' · from ', dateTime(report.datefrom), ' to ', dateTime(report.dateto)),
    );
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
                  el('th', { scope: 'col' }, what),
                  el('th', { scope: 'col' }, 'Monitored'),
                  el('th', { scope: 'col', class: 'num' }, 'Uptime'),
                  el('th', { scope: 'col', class: 'num' }, 'Downtime'),
                  el('th', { scope: 'col', class: 'num' }, 'Events'),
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
    showMessage($('#message'), `Could not make the report: ${error.message}`);
  }
}

const select = $('#filters select[name="range"]');
for (const range of RANGES) {
  if (range.limited && range.code > rangeMax) continue;
  select.append(el('option', { value: range.code }, range.label));
}
bindFilters($('#filters'), params, load);
load();
