// The administrator's host list: every host with its address and state,
// filtered in the page (the filter kept in the URL), each with its edit form
// and a delete that asks first, and the delete of long silent hosts.

import { getJSON, post } from './api.js';
import { bindFilters } from './filters.js';
import { labelsOf } from './hostnames.js';
import { frame } from './layout.js';
import { $, el, fill, led, pageParams, showMessage } from './ui.js';

frame();

const params = pageParams();
// The LED colour that goes with each word of the list.
const STATE_LED = { Active: 2, Inactive: 3, Ignored: 3 };
let hosts = [];
// Each host's name, with what tells apart hosts of one name.
let labels = new Map();
const hostLabel = (host) => labels.get(String(host.id)) || host.hostname || '(no name)';

function editLink(host) {
  return `/admin/hosts/edit?id=${encodeURIComponent(host.id)}`;
}

function row(host) {
  const remove = el('button', { type: 'button', class: 'secondary', onclick: () => removeHost(host) }, 'Delete');
  remove.setAttribute('aria-label', `Delete ${hostLabel(host)}`);
  return el(
    'tr',
    { 'data-host': host.id },
    el('td', {}, el('a', { href: editLink(host) }, hostLabel(host))),
    el('td', {}, host.ipaddr || '–'),
    el('td', {}, host.description || ''),
    el('td', {}, host.tavroversion || '–'),
    el('td', {}, led(STATE_LED[host.status] ?? 3, host.status || 'Unknown')),
    el('td', { class: 'actions' }, el('a', { href: editLink(host), 'aria-label': `Edit ${hostLabel(host)}` }, 'Edit'), ' ', remove),
  );
}

function draw() {
  const pattern = (params.get('hostpattern') || '').toLowerCase();
  const status = params.get('status') || '';
  const shown = hosts
    .filter((host) => (!pattern || (host.hostname || '').toLowerCase().includes(pattern)) && (!status || host.status === status))
    .sort((a, b) => (a.hostname || '').localeCompare(b.hostname || ''));
  const body = $('#hosts tbody');
  if (shown.length === 0) {
    const empty =
      hosts.length === 0
        ? `No hosts yet: point an agent at ${location.protocol}//${location.host}/collector`
        : 'No host matches the filter.';
    fill(body, el('tr', {}, el('td', { colspan: 6, class: 'empty' }, empty)));
  } else {
    fill(body, shown.map(row));
  }
}

async function load() {
  try {
    const answer = await getJSON('/admin/hosts/list');
    hosts = (answer && answer.records) || [];
    labels = await labelsOf(hosts.map((host) => ({ id: host.id, name: host.hostname || '(no name)' })));
    const total = Number(answer.totalRecords || 0);
    const inactive = Number(answer.inactive || 0);
    fill($('#counts'), `${total} host${total === 1 ? '' : 's'}, ${inactive} inactive`);
    draw();
  } catch (error) {
    showMessage($('#message'), `Could not load the hosts: ${error.message}`);
  }
}

async function removeHost(host) {
  if (!confirm(`Delete the host ${hostLabel(host)} with its services, statistics and events? This cannot be undone.`)) return;
  try {
    await post('/admin/hosts/delete', { id: host.id });
    showMessage($('#message'), `The host ${hostLabel(host)} was deleted.`, 'ok');
  } catch (error) {
    showMessage($('#message'), `Could not delete ${hostLabel(host)}: ${error.message}`);
  }
  await load();
}

$('#inactive-form').addEventListener('submit', async (submit) => {
  submit.preventDefault();
  const field = $('#inactive-days');
  const days = field.value.trim();
  const error = /^\d{1,5}$/.test(days) && Number(days) <= 36500 ? '' : 'Give a whole number of days, from 0 to 36500.';
  fill($('#inactive-error'), error);
  field.setAttribute('aria-invalid', String(!!error));
  if (error) return;
  if (!confirm(`Delete every host that has not reported for more than ${days} days? This cannot be undone.`)) return;
  const button = submit.target.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    const answer = await post('/admin/hosts/delete', { inactive: Number(days) * 86400 });
    const deleted = Number((answer && answer.deleted) || 0);
    showMessage($('#message'), deleted === 0 ? 'No host was silent that long.' : `${deleted} inactive host${deleted === 1 ? ' was' : 's were'} deleted.`, 'ok');
  } catch (refused) {
    fill($('#inactive-error'), refused.message);
  } finally {
    button.disabled = false;
  }
  await load();
});

bindFilters($('#filters'), params, draw);
load();
