// One host: its platform and agent, its services with their statistics
// (refreshed every few seconds while visible), the service actions for a
// user who holds the right, and charts of its statistics over a chosen
// time range.

import { getJSON, post } from './api.js';
import { drawReport, rangeButtons, statisticLabels } from './charts.js';
import { bindFilters } from './filters.js';
import { frame } from './layout.js';
import { Freshness, showFinalRefusal } from './live.js';
import { $, el, every, fill, led, ListView, localTimes, pageParams, showMessage, size, time } from './ui.js';
import { statisticName, statisticSince, statisticValue } from './units.js';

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
      const value = el('span', { class: 'num' }, statisticValue(statistic.type, statistic.value));
      const since = statisticSince(statistic.type, statistic.time);
      if (!since) return el('li', {}, `${name}: `, value);
      return el('li', {}, `${name}: `, value, el('span', { class: 'muted' }, ' since ', since));
    }),
  );
}

const services = new ListView({
  root: $('#services'),
  params,
  // Worst first: failed, then warning, then the rest.
  defaults: { sort: 'led', dir: 'asc', results: '100000', startindex: '0' },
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
    // Drawn with the names of their types, as the charts are: without them a
    // statistic would show as "statistic 79" until they came.
    const [answer, names] = await Promise.all([
      getJSON('/status/hosts/get', {
        id,
        servicepattern: query.get('servicepattern'),
        led: query.getAll('led'),
        sort: services.value('sort'),
        dir: services.value('dir'),
      }),
      statisticLabels(),
    ]);
    statisticNames = names;
    const host = (answer.records || {}).host || {};
    drawHost(host);
    offerActions((answer.records || {}).serviceactions === true, host);
    return { ...answer, records: host.services || [] };
  },
});

// The service actions, offered to a user who holds the right on this host:
// services chosen in the list (kept across refreshes), one action, and a
// confirmation before the agent is asked.
const ACTIONS = [
  ['start', 'Start'],
  ['stop', 'Stop'],
  ['restart', 'Restart'],
  ['monitor', 'Monitor'],
  ['unmonitor', 'Unmonitor'],
];
const chosen = new Set();
let hostName = '';
const chooseColumn = {
  label: 'Choose',
  cell: (service) =>
    el('input', {
      type: 'checkbox',
      name: 'service',
      value: service.name,
      checked: chosen.has(service.name),
      'aria-label': `Choose ${service.name}`,
      onchange: (event) => (event.target.checked ? chosen.add(service.name) : chosen.delete(service.name)),
    }),
};
const actionError = el('div', { class: 'field-error error-text', id: 'action-error', 'aria-live': 'polite' });
const actionForm = el(
  'form',
  { class: 'filters service-actions hidden', id: 'action-form', novalidate: true, 'aria-label': 'Service actions' },
  el('label', {}, 'Action for the chosen services', el('select', { name: 'action', id: 'action' }, ACTIONS.map(([value, word]) => el('option', { value }, word)))),
  el('button', { type: 'submit' }, 'Send to the agent'),
  actionError,
);
$('#services').after(actionForm);

function offerActions(allowed, host) {
  hostName = host.name || '';
  if (allowed === !actionForm.classList.contains('hidden')) return;
  actionForm.classList.toggle('hidden', !allowed);
  if (allowed) services.columns.unshift(chooseColumn);
  else services.columns = services.columns.filter((column) => column !== chooseColumn);
  // Head and rows are drawn again with the column.
  services.order = null;
  services.drawn = null;
}

actionForm.addEventListener('submit', async (submit) => {
  submit.preventDefault();
  const names = [...chosen];
  const select = actionForm.elements.action;
  if (names.length === 0) {
    fill(actionError, 'Choose at least one service.');
    return;
  }
  fill(actionError, '');
  const word = select.selectedOptions[0].text;
  if (!confirm(`${word} ${names.join(', ')} on ${hostName}?`)) return;
  const button = actionForm.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    await post('/admin/hosts/action', { id, action: select.value, service: names });
    chosen.clear();
    services.drawn = null;
    if (services.answer) services.render(services.answer);
    showMessage($('#message'), `The agent of ${hostName} was asked to ${select.value} ${names.join(', ')}.`, 'ok');
  } catch (refused) {
    fill(actionError, refused.message.replace(/^\w+Exception: /, ''));
  } finally {
    button.disabled = false;
  }
});

const freshness = new Freshness($('#updated'), $('#message'));
// Set once the host is gone or out of the user's rights: the page then
// shows only that.
let refused = false;

const HOSTS = { href: '/status/hosts/', label: 'All hosts' };
const HOST_STATES = { 403: 'You may not view this host.', 404: 'There is no host with this id.' };

async function refresh() {
  if (refused) return;
  try {
    await services.refresh();
    freshness.ok();
  } catch (error) {
    refused = showFinalRefusal(error, HOST_STATES, HOSTS) || freshness.failed(error);
  }
}

let range = Number(params.get('range')) || 2;

async function drawCharts() {
  try {
    await drawReport($('#charts'), { hostid: id, range }, { showHost: false });
  } catch (error) {
    if (!refused) fill($('#charts'), el('p', { class: 'error-text' }, `Could not load the statistics: ${error.message}`));
  }
}

const run = every(5000, refresh);
bindFilters($('#filters'), params, () => run());
rangeButtons($('#ranges'), [{ code: 2, label: 'Hour' }, { code: 3, label: 'Day' }, { code: 4, label: 'Week' }, { code: 5, label: 'Month' }], range, (code) => {
  range = code;
  params.set('range', String(code));
  history.replaceState(null, '', `${location.pathname}?${params}`);
  drawCharts();
});
drawCharts();
