// The events report: filtered, sorted and paged by the server with the view
// kept in the URL, dismissing an event for the signed-in user, and the last
// 24 hours by state.

import { getJSON, post } from './api.js';
import { labelled, labelsOf } from './hostnames.js';
import { bindFilters } from './filters.js';
import { frame } from './layout.js';
import { Freshness, liveTime } from './live.js';
import { STATE_COLOURS, summaryRows, timeChart } from './plot.js';
import { $, el, eventState, every, fill, keepParams, ListView, pageParams, showMessage, time } from './ui.js';
import { localTimes } from './ui.js';

frame();

const params = pageParams();
// The hosts of the events shown, with what tells apart those of one name.
let labels = new Map();
const hostLabel = (event) => labels.get(String(event.hostid)) || event.hostname;

// Epoch seconds of a date field's local midnight; the end of that day for
// the upper bound.
function epoch(date, endOfDay) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date || '')) return '';
  const [year, month, day] = date.split('-').map(Number);
  const start = new Date(year, month - 1, day).getTime() / 1000;
  return String(endOfDay ? start + 86399 : start);
}

async function dismiss(event, button) {
  button.disabled = true;
  try {
    await post('/reports/events/dismiss', { id: event.id });
    showMessage($('#message'), `Dismissed: ${hostLabel(event)} · ${event.event}`, 'ok');
    await list.refresh();
  } catch (error) {
    button.disabled = false;
    showMessage($('#message'), `Could not dismiss the event: ${error.message}`);
  }
}

const list = new ListView({
  root: $('#list'),
  params,
  defaults: { sort: 'date', dir: 'desc', results: '15', startindex: '0' },
  empty: 'No event matches the filter.',
  columns: [
    { label: 'Date', sort: 'date', cell: (event) => liveTime(event.date) },
    { label: 'State', cell: (event) => eventState(event.eventtype) },
    {
      label: 'Host',
      sort: 'hostname',
      cell: (event) => el('a', { href: `/status/hosts/detail?id=${encodeURIComponent(event.hostid)}` }, hostLabel(event)),
    },
    { label: 'Service', sort: 'servicename', cell: (event) => event.servicename },
    {
      label: 'Event',
      sort: 'event',
      cell: (event) => el('a', { href: `/reports/events/details?id=${encodeURIComponent(event.id)}` }, localTimes(event.event)),
    },
    { label: 'Notes', sort: 'note', cell: (event) => (event.note ? 'Yes' : '') },
    {
      label: '',
      cell: (event) => {
        const button = el('button', { type: 'button', class: 'secondary dismiss', title: 'Hide this event from my view' }, 'Dismiss');
        button.addEventListener('click', () => dismiss(event, button));
        return button;
      },
    },
  ],
  rowAttributes: (event) => ({ 'data-event': event.id }),
  reload: () => run(),
  load: (query) => loadEvents(query),
});

// An empty page says whether no event matches or there are none at all.
async function loadEvents(query) {
  const answer = await getJSON('/reports/events/list', {
    hostid: query.get('hostid'),
    state: query.get('state'),
    active: query.get('active') || '2',
    datefrom: epoch(query.get('from'), false),
    dateto: epoch(query.get('to'), true),
    results: query.get('results'),
    startindex: query.get('startindex'),
    sort: query.get('sort'),
    dir: query.get('dir'),
  });
  if (Number(answer.totalRecords || 0) === 0) {
    const all = await getJSON('/reports/events/list', { active: '0', results: '1' });
    list.empty = Number(all.totalRecords || 0) === 0 ? 'No events yet: they appear here as agents report them.' : 'No event matches the filter.';
  }
  labels = await labelsOf((answer.records || []).map((event) => ({ id: event.hostid, name: event.hostname })));
  return answer;
}

let dayChart = null;

async function drawDay() {
  const summary = await getJSON('/reports/events/summary');
  const { rows, labels, span, total } = summaryRows(summary);
  $('#day-chart').dataset.events = String(total);
  if (dayChart) {
    dayChart.updateOptions({ file: rows, dateWindow: span });
    return;
  }
  dayChart = timeChart($('#day-chart'), rows, labels, {
    stacked: true,
    points: false,
    step: true,
    colours: STATE_COLOURS(),
    legend: $('#day-legend'),
    dateWindow: span,
  });
}

const freshness = new Freshness($('#updated'), $('#message'), {
  texts: { 403: 'You may not view the events of a host this address names.' },
  back: { href: '/reports/events/', label: 'All events' },
});

async function refresh() {
  try {
    await list.refresh();
    freshness.ok();
  } catch (error) {
    if (freshness.failed(error, 'Could not load the events')) return;
  }
  drawDay().catch(() => {});
}

async function loadHosts() {
  const answer = await getJSON('/map/id/host');
  const hosts = await labelled(Object.entries(answer.map.id.host || {}).map(([id, name]) => ({ id, name })));
  hosts.sort((a, b) => a.name.localeCompare(b.name));
  const select = $('#filters select[name="hostid"]');
  for (const host of hosts) select.append(el('option', { value: host.id }, host.name));
}

// The list is asked for once the filters are bound, so that a filter
// chosen as soon as the rows show is never lost.
let run = () => {};
loadHosts()
  .catch(() => {})
  .finally(() => {
    bindFilters($('#filters'), params, () => {
      params.delete('startindex');
      keepParams(params);
      showMessage($('#message'), '');
      run();
    });
    run = every(15000, refresh);
  });
