// One host: its platform and agent, its services with their statistics
// (refreshed every few seconds while visible), and charts of its
// statistics over a chosen time range.

import { getJSON } from './api.js';
import { drawReport, rangeButtons } from './charts.js';
import { bindFilters } from './filters.js';
import { frame } from './layout.js';
import { $, el, every, fill, led, ListView, localTimes, pageParams, showMessage, size, time } from './ui.js';
import { statisticName, statisticValue } from './units.js';

frame();

const params = pageParams();
const id = /^\d+$/.test(params.get('id') || '') ? params.get('id') : '';
let statisticNames = {};

function facts(box, pairs) {
  fill(
    box,
    pairs.filter(([, value]) => value !== undefined).flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value === '' || value === null ? '–' : value)]),
  );
}

function drawHost(host) {
  document.title = `${host.name} · Ostrane`;
  fill($('#host-name'), host.name);
  fill($('#host-led'), led(host.led, localTimes(host.status)));
  const platform = host.platform || {};
  facts($('#host-facts'), [
    ['Status', localTimes(host.status)],
    ['Monitoring', ['Active', 'Inactive', 'Ignored'][host.statusid] || String(host.statusid)],
    ['Platform', [platform.name, platform.release, platform.machine].filter(Boolean).join(' ')],
    ['Version', platform.version],
    ['CPUs', String((host.cpu || {}).count ?? '')],
    ['Memory', size(Number((host.memory || {}).size) * 1024)],
    ['Swap', size(Number((host.swap || {}).size) * 1024)],
    ['Up for', host.uptime],
  ]);
  const agent = host.tavro || {};
  facts($('#agent-facts'), [
    ['Reporting', host.heartbeat ? led(2, 'Yes') : led(0, 'No')],
    ['Agent id', agent.id],
    ['Version', agent.version],
    ['Control file', agent.controlfile],
    ['Poll interval', `${agent.poll} s`],
    ['Start delay', `${agent.startdelay} s`],
    ['Agent up for', agent.uptime],
  ]);
  $('#uptime-link').href = `/reports/uptime/host/${id}`;
}

function statistics(service) {
  const list = service.statistics || [];
  if (list.length === 0) return el('span', { class: 'muted' }, '–');
  return el(
    'ul',
    { class: 'stats' },
    list.map((statistic) => {
      const name = statisticName(statistic.type, statisticNames[statistic.type], statistic.descriptor);
      return el('li', {}, `${name}: `, el('span', { class: 'num' }, statisticValue(statistic.type, statistic.value)));
    }),
  );
}

const services = new ListView({
  root: $('#services'),
  params,
  defaults: { sort: 'type', dir: 'desc', results: '100000', startindex: '0' },
  empty: 'No service matches.',
  columns: [
    { label: 'State', sort: 'led', cell: (service) => led(service.led) },
    { label: 'Service', sort: 'name', cell: (service) => service.name },
    { label: 'Type', sort: 'type', cell: (service) => service.type },
    { label: 'Status', sort: 'status', cell: (service) => service.status },
    { label: 'Events', sort: 'events', num: true, cell: (service) => String(service.events) },
    { label: 'Checked', cell: (service) => service.every },
    { label: 'Statistics', cell: statistics },
  ],
  rowAttributes: (service) => ({ 'data-service': service.id }),
  reload: () => run(),
  load: async (query) => {
    const answer = await getJSON('/status/hosts/get', {
      id,
      servicepattern: query.get('servicepattern'),
      led: query.getAll('led'),
      sort: query.get('sort'),
      dir: query.get('dir'),
    });
    const host = (answer.records || {}).host || {};
    drawHost(host);
    return { ...answer, records: host.services || [] };
  },
});

async function refresh() {
  try {
    await services.refresh();
    showMessage($('#message'), '');
    fill($('#updated'), 'Updated ', time(Date.now() / 1000));
  } catch (error) {
    showMessage($('#message'), error.message);
  }
}

let range = Number(params.get('range')) || 2;

async function drawCharts() {
  try {
    await drawReport($('#charts'), { hostid: id, range }, { showHost: false });
  } catch (error) {
    fill($('#charts'), el('p', { class: 'error-text' }, `Could not load the statistics: ${error.message}`));
  }
}

const run = every(5000, refresh);
bindFilters($('#filters'), params, () => run());
getJSON('/map/id/statisticstype')
  .then((answer) => {
    statisticNames = answer.map.id.statisticstype || {};
    if (services.answer) {
      services.drawn = null;
      services.render(services.answer);
    }
  })
  .catch(() => {});
rangeButtons($('#ranges'), [{ code: 2, label: 'Hour' }, { code: 3, label: 'Day' }, { code: 4, label: 'Week' }, { code: 5, label: 'Month' }], range, (code) => {
  range = code;
  params.set('range', String(code));
  history.replaceState(null, '', `${location.pathname}?${params}`);
  drawCharts();
});
drawCharts();
