// The dashboard: hosts counted by state, the hosts that need attention, the
// latest events and their last 24 hours, and the notices for
// administrators. It refreshes itself while the tab is visible.

import { getJSON } from './api.js';
import { labelsOf, listedLabels } from './hostnames.js';
import { frame, isAdmin, loadNotices, noticeText } from './layout.js';
import { Freshness, liveTime } from './live.js';
import { STATE_COLOURS, summaryRows, timeChart } from './plot.js';
import { $, el, eventState, every, fill, led, percent, showMessage, time } from './ui.js';
import { localTimes } from './ui.js';

// The summary's labels, the LED they are drawn in and the status list they
// lead to.
const STATES = {
  failed: { led: 0, word: 'Failed', filter: 'led=0' },
  'services failed': { led: 0, word: 'Services failed', filter: 'led=0' },
  'some services failed/unmonitored': { led: 1, word: 'Some services failed or unmonitored', filter: 'led=1' },
  ok: { led: 2, word: 'OK', filter: 'led=2' },
  inactive: { led: 3, word: 'Inactive', filter: 'led=3' },
  ignored: { led: 3, word: 'Ignored', filter: 'led=3' },
};

const SYSTEM = {
  0: [0, 'Hosts or services have failed'],
  1: [1, 'Some services have failed or are not monitored'],
  2: [2, 'Everything is running'],
  3: [3, 'No host is monitored'],
};

function collectorUrl() {
  return `${location.protocol}//${location.host}/collector`;
}

function drawSummary(summary) {
  const counts = summary.status || [];
  const [colour, words] = SYSTEM[summary.system] || SYSTEM[3];
  if (counts.length === 0) {
    fill($('#system-state'), `No hosts yet: point an agent at ${collectorUrl()}`);
    fill($('#tiles'));
    return;
  }
  fill($('#system-state'), led(colour, words));
  fill(
    $('#tiles'),
    counts.map((count) => {
      const state = STATES[count.label] || { led: 3, word: count.label, filter: '' };
      // Nothing to count raises no alarm.
      const zero = Number(count.data) === 0;
      const colour = zero ? 3 : state.led;
      return el(
        'a',
        { class: `tile led-${colour}${zero ? ' zero' : ''}`, href: `/status/hosts/?${state.filter}`, 'data-state': count.label },
        el('div', { class: 'count' }, String(count.data)),
        el('div', { class: 'label' }, led(colour, state.word)),
      );
    }),
  );
}

// The failed and warning hosts, worst first: the first page, and a link to
// the list of them all when there are more.
const PROBLEMS = '/status/hosts/?led=0&led=1';

function moreProblems(list, shown) {
  const rest = Number(list.totalRecords || 0) - shown;
  if (rest <= 0) return null;
  return el('p', { class: 'more' }, el('a', { href: PROBLEMS }, `${rest} more host${rest === 1 ? '' : 's'} need${rest === 1 ? 's' : ''} attention`));
}

function drawProblems(list) {
  const records = list.records || [];
  // Hosts of one name are told apart as in the status list.
  const labels = listedLabels(records);
  if (records.length === 0) {
    fill($('#problems'), el('p', { class: 'empty' }, 'No host has failed or warns.'));
    return;
  }
  fill(
    $('#problems'),
    el(
      'div',
      { class: 'table-box' },
      el(
        'table',
        {},
        el('thead', {}, el('tr', {}, el('th', {}, 'State'), el('th', {}, 'Host'), el('th', {}, 'Status'), el('th', { class: 'num' }, 'CPU'))),
        el(
          'tbody',
          {},
          records.map((host) =>
            el(
              'tr',
              {},
              el('td', {}, led(host.led)),
              el('td', {}, el('a', { href: `/status/hosts/detail?id=${host.id}` }, labels.get(String(host.id)) || host.hostname)),
              el('td', {}, localTimes(host.status)),
              el('td', { class: 'num' }, percent(host.cpu)),
            ),
          ),
        ),
      ),
    ),
    moreProblems(list, records.length),
  );
}

async function drawEvents(list) {
  const records = list.records || [];
  const labels = await labelsOf(records.map((event) => ({ id: event.hostid, name: event.hostname })));
  if (records.length === 0) {
    fill($('#events'), el('p', { class: 'empty' }, 'No events yet. Agents report theirs as they happen.'));
    return;
  }
  fill(
    $('#events'),
    el(
      'ul',
      { class: 'notice-list' },
      records.map((event) =>
        el(
          'li',
          {},
          eventState(event.eventtype),
          ' ',
          el('a', { href: `/reports/events/details?id=${event.id}` }, labels.get(String(event.hostid)) || event.hostname),
          event.servicename ? ` · ${event.servicename}` : '',
          ' · ',
          liveTime(event.date),
          el('div', { class: 'muted' }, localTimes(event.event)),
        ),
      ),
    ),
  );
}

let dayChart = null;

// The summary's three series (failed, changed, succeeded) in half-hour
// slots, stacked.
function drawDay(summary) {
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

async function drawNotices() {
  const list = await loadNotices();
  if (list.length === 0) return;
  const box = $('#notices');
  box.classList.remove('hidden');
  fill(
    $('#notice-list'),
    list.map((notice) => el('li', {}, led(notice.severity >= 2 ? 1 : 3, notice.severity >= 2 ? 'Warning' : 'Info'), ' ', liveTime(notice.timestamp), ' ', noticeText(notice.message))),
  );
}

const freshness = new Freshness($('#updated'), $('#message'));

async function refresh() {
  const results = await Promise.allSettled([
    getJSON('/status/hosts/summary').then(drawSummary),
    getJSON('/status/hosts/list', { led: [0, 1], results: 10, sort: 'led', dir: 'asc' }).then(drawProblems),
    getJSON('/reports/events/list', { results: 6 }).then(drawEvents),
    getJSON('/reports/events/summary').then(drawDay),
  ]);
  const failed = results.find((result) => result.status === 'rejected');
  if (failed) freshness.failed(failed.reason);
  else freshness.ok();
}

frame();
every(10000, refresh);
if (isAdmin()) drawNotices().catch(() => {});
