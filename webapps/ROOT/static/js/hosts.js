// The host status list: filtered, sorted and paged by the server, with the
// view kept in the URL, refreshed every few seconds while visible.

import { getJSON } from './api.js';
import { bindFilters } from './filters.js';
import { listedLabels } from './hostnames.js';
import { frame } from './layout.js';
import { Freshness } from './live.js';
import { $, el, every, fill, keepParams, led, ListView, pageParams, percent, showMessage, time } from './ui.js';
import { localTimes } from './ui.js';

frame();

const params = pageParams();
const filtered = () => params.has('hostpattern') || params.has('led');
// The shown hosts' names, with what tells apart those of one name.
let labels = new Map();

const list = new ListView({
  root: $('#list'),
  params,
  // Worst first: failed, then warning, then the rest.
  defaults: { sort: 'led', dir: 'asc', results: '15', startindex: '0' },
  empty: '',
  columns: [
    { label: 'State', sort: 'led', cell: (host) => led(host.led) },
    {
      label: 'Host',
      sort: 'hostname',
      cell: (host) => el('a', { href: `/status/hosts/detail?id=${encodeURIComponent(host.id)}` }, labels.get(String(host.id)) || host.hostname),
    },
    { label: 'Status', sort: 'status', cell: (host) => localTimes(host.status) },
    { label: 'Events', sort: 'events', num: true, cell: (host) => String(host.events) },
    { label: 'CPU', sort: 'cpu', num: true, cell: (host) => percent(host.cpu) },
    { label: 'Memory', sort: 'mem', num: true, cell: (host) => percent(host.mem) },
    {
      label: 'Heartbeat',
      cell: (host) => (host.heartbeat ? led(2, 'Reporting') : led(0, 'Silent')),
    },
  ],
  rowAttributes: (host) => ({ 'data-host': host.id }),
  reload: () => run(),
  load: async (query) => {
    const answer = await getJSON('/status/hosts/list', {
      hostpattern: query.get('hostpattern'),
      led: query.getAll('led'),
      results: query.get('results'),
      startindex: query.get('startindex'),
      sort: list.value('sort'),
      dir: list.value('dir'),
    });
    labels = listedLabels((answer && answer.records) || []);
    return answer;
  },
});

const freshness = new Freshness($('#updated'), $('#message'));

async function refresh() {
  list.empty = filtered()
    ? 'No host matches the filter.'
    : `No hosts yet: point an agent at ${location.protocol}//${location.host}/collector`;
  try {
    await list.refresh();
    freshness.ok();
  } catch (error) {
    freshness.failed(error, 'Could not load the hosts');
  }
}

const run = every(5000, refresh);
bindFilters($('#filters'), params, () => {
  params.delete('startindex');
  keepParams(params);
  run();
});
