// The analytics report: the statistics of a host or a host group as time
// series over a chosen range, with the choice kept in the URL.

import { ApiError, getJSON } from './api.js';
import { drawReport, dropReport, printReport, RANGES, rangeButtons } from './charts.js';
import { bindFilters } from './filters.js';
import { labelled } from './hostnames.js';
import { frame, isAdmin } from './layout.js';
import { Freshness, reason, showFinalRefusal } from './live.js';
import { $, el, fill, keepParams, pageParams, showMessage } from './ui.js';

frame();

const params = pageParams();
// The age of the charts shown, counting up as on every page.
const freshness = new Freshness($('#age'), $('#message'));
// Stops the printout being prepared.
let printing = null;

function stopPrinting() {
  if (printing) printing.abort();
  printing = null;
  fill($('#print'), 'Print');
  fill($('#printing')).classList.add('hidden');
}

// Prints every chart: the page says how far it is while it copies them,
// and a second click stops it.
async function printAll() {
  if (printing) {
    stopPrinting();
    return;
  }
  const asked = new AbortController();
  printing = asked;
  fill($('#print'), 'Stop printing');
  const state = $('#printing');
  fill(state, 'Preparing the printout…').classList.remove('hidden');
  const progress = (done, total) => fill(state, `Preparing the printout: ${done} of ${total} charts`);
  try {
    await printReport(progress, asked.signal);
  } finally {
    if (printing === asked) stopPrinting();
  }
}

async function options(select, dictionary) {
  const answer = await getJSON(`/map/id/${dictionary}`);
  let entries = Object.entries(answer.map.id[dictionary] || {});
  if (dictionary === 'host') {
    const hosts = await labelled(entries.map(([id, name]) => ({ id, name })));
    entries = hosts.map((host) => [host.id, host.name]);
  }
  entries.sort((a, b) => a[1].localeCompare(b[1]));
  for (const [value, name] of entries) select.append(el('option', { value }, name));
  return entries;
}

// Epoch seconds of a local date and time field, or ''.
function epoch(value) {
  const when = value ? new Date(value).getTime() : NaN;
  return Number.isFinite(when) ? String(Math.floor(when / 1000)) : '';
}

// The head says what the page shows in place of charts (loading, a
// failure, nothing chosen): the count and age of charts that are gone would
// pass for fresh.
function headState(text) {
  freshness.forget();
  fill($('#counted'), text);
}

// A group that the server let the page show but that holds no host: an
// administrator is told where hosts join it.
function emptyGroup() {
  if (!isAdmin()) return 'This host group has no hosts.';
  return ['This host group has no hosts: add some under ', el('a', { href: '/admin/groups/' }, 'Admin ▸ Groups'), '.'];
}

async function draw() {
  const hostid = params.get('hostid');
  const hostgroupid = params.get('hostgroupid');
  const range = params.get('range') || '3';
  const custom = range === '11';
  for (const label of document.querySelectorAll('#filters .custom')) label.classList.toggle('hidden', !custom);
  const timefrom = custom ? epoch(params.get('from')) : '';
  const timeto = custom ? epoch(params.get('to')) : '';
  stopPrinting();
  $('#print').classList.add('hidden');
  if (custom && !(timefrom && timeto && Number(timefrom) < Number(timeto))) {
    // The charts shown are of another range.
    dropReport();
    fill($('#charts'));
    headState('No range chosen');
    showMessage($('#message'), 'Choose when the range starts and, later, when it ends.');
    return;
  }
  if (!hostid && !hostgroupid) {
    dropReport();
    fill($('#charts'), el('p', { class: 'empty panel' }, 'Choose a host or a host group to see its statistics.'));
    headState('Nothing chosen');
    showMessage($('#message'), '');
    return;
  }
  fill($('#charts'), el('p', { class: 'muted' }, 'Loading…'));
  headState('Loading…');
  try {
    const count = await drawReport(
      $('#charts'),
      { hostid, hostgroupid, range, timefrom, timeto },
      { printable: true, noHost: hostid ? null : emptyGroup() },
    );
    if (count === null) return;
    showMessage($('#message'), '');
    fill($('#counted'), count === 0 ? 'No charts · ' : `${count} chart${count === 1 ? '' : 's'} · `);
    freshness.ok();
    $('#print').classList.toggle('hidden', count === 0);
  } catch (error) {
    // A host, group or range the server refuses is the address's fault:
    // asking again cannot help.
    if (showFinalRefusal(error)) return;
    fill($('#charts'));
    headState('Not loaded');
    showMessage($('#message'), `Could not load the statistics: ${reason(error)}.`);
  }
}

async function start() {
  // The form writes only dates: a bound of a custom range that is none came
  // with the address, which is at fault as a range the server refuses is.
  if (params.get('range') === '11' && [params.get('from'), params.get('to')].some((bound) => bound && !epoch(bound))) {
    showFinalRefusal(new ApiError(400, 'A bound of the range is no date'));
    return;
  }
  const hosts = await options($('#filters select[name="hostid"]'), 'host').catch(() => []);
  await options($('#filters select[name="hostgroupid"]'), 'hostgroup').catch(() => []);
  // With one host there is nothing to choose.
  if (!params.get('hostid') && !params.get('hostgroupid') && hosts.length === 1) {
    params.set('hostid', hosts[0][0]);
    keepParams(params);
  }
  $('#print').addEventListener('click', printAll);
  bindFilters($('#filters'), params, draw);
  rangeButtons($('#ranges'), [...RANGES, { code: 11, label: 'Custom' }], Number(params.get('range') || 3), (code) => {
    params.set('range', String(code));
    keepParams(params);
    draw();
  });
  draw();
}

start();
