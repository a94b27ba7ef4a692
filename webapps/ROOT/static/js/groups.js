// The host groups page: every group with its hosts, a form that adds a
// group, and an editor that renames a group and chooses its hosts. A host
// that its agent put in a group is shown but cannot be taken out here: the
// agent's next report would only put it back.

import { getJSON, post } from './api.js';
import { hostLabels } from './hostnames.js';
import { frame } from './layout.js';
import { $, el, fill, showMessage } from './ui.js';

frame();

const LONGEST_NAME = 256;
const FROM_AGENT = 1;

let model = { hosts: [], groups: [] };
// The hosts' names, with what tells apart those of one name.
let labels = new Map();
let editing = null;

const message = $('#message');

function hostName(id) {
  return labels.get(String(id)) || `Host ${id}`;
}

function nameProblem(name, except) {
  if (!name.trim()) return 'Give the group a name.';
  if (new TextEncoder().encode(name).length > LONGEST_NAME) return `Use at most ${LONGEST_NAME} bytes.`;
  if (model.groups.some((group) => group.name === name && group.id !== except)) return 'Another group has this name.';
  return '';
}

async function load() {
  try {
    model = await getJSON('/admin/groups/list');
    labels = hostLabels(model.hosts);
  } catch (refused) {
    showMessage(message, `Could not load the host groups: ${refused.message}`);
    return;
  }
  draw();
  if (editing !== null) {
    const group = model.groups.find((g) => g.id === editing);
    if (group) open(group);
    else close();
  }
}

function draw() {
  const box = $('#groups');
  if (!model.groups.length) {
    fill(box, el('p', { class: 'empty' }, 'No host groups yet: add one above, then choose its hosts.'));
    return;
  }
  const rows = model.groups.map((group) =>
    el(
      'tr',
      { 'data-group': group.id },
      el('td', {}, group.name),
      el('td', {}, group.hosts.length ? group.hosts.map((member) => hostName(member.id)).join(', ') : el('span', { class: 'muted' }, 'No hosts')),
      el(
        'td',
        { class: 'actions' },
        el('button', { type: 'button', class: 'secondary', onclick: () => open(group) }, 'Edit'),
        ' ',
        el('button', { type: 'button', class: 'secondary', onclick: () => remove(group) }, 'Delete'),
      ),
    ),
  );
  fill(
    box,
    el(
      'div',
      { class: 'table-box' },
      el('table', {}, el('thead', {}, el('tr', {}, el('th', {}, 'Group'), el('th', {}, 'Hosts'), el('th', {}, ''))), el('tbody', {}, rows)),
    ),
  );
}

function open(group) {
  editing = group.id;
  const form = $('#edit');
  fill($('#editor-title'), `Group ${group.name}`);
  form.elements.name.value = group.name;
  fill(form.querySelector('.field-error'));
  const members = new Map(group.hosts.map((member) => [member.id, member.origin]));
  // Members whose host is gone are listed too, so that they can be taken out.
  const ids = [...new Set([...model.hosts.map((h) => h.id), ...members.keys()])];
  const choices = ids.map((id) => {
    const agent = members.get(id) === FROM_AGENT;
    return el(
      'label',
      { class: 'check' },
      el('input', { type: 'checkbox', name: 'hostid', value: id, checked: members.has(id), disabled: agent }),
      hostName(id),
      agent ? el('span', { class: 'muted' }, ' (from its agent)') : null,
    );
  });
  fill($('#hosts'), choices.length ? choices : el('p', { class: 'muted' }, 'No hosts have reported yet.'));
  $('#editor').classList.remove('hidden');
  form.elements.name.focus();
}

function close() {
  editing = null;
  $('#editor').classList.add('hidden');
}

async function remove(group) {
  if (!confirm(`Delete the host group "${group.name}"? Role and alert rule rows that name it go with it.`)) return;
  try {
    await post('/admin/groups/delete', { id: group.id });
    if (editing === group.id) close();
    showMessage(message, `The host group ${group.name} is deleted.`, 'ok');
  } catch (refused) {
    showMessage(message, refused.message);
  }
  load();
}

$('#create').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target;
  const error = form.querySelector('.field-error');
  const name = form.elements.name.value;
  const problem = nameProblem(name, null);
  fill(error, problem);
  form.elements.name.setAttribute('aria-invalid', String(!!problem));
  if (problem) return;
  try {
    const id = await post('/admin/groups/create', { name });
    form.reset();
    showMessage(message, `The host group ${name} is added: choose its hosts.`, 'ok');
    editing = id;
    await load();
  } catch (refused) {
    fill(error, refused.message);
  }
});

$('#edit').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target;
  const group = model.groups.find((g) => g.id === editing);
  if (!group) return;
  const error = form.querySelector('.field-error');
  const name = form.elements.name.value;
  const problem = nameProblem(name, group.id);
  fill(error, problem);
  form.elements.name.setAttribute('aria-invalid', String(!!problem));
  if (problem) return;
  const chosen = new Set([...form.querySelectorAll('input[name="hostid"]:checked')].map((box) => Number(box.value)));
  const members = new Set(group.hosts.map((member) => member.id));
  const added = [...chosen].filter((id) => !members.has(id));
  const removed = group.hosts.filter((member) => member.origin !== FROM_AGENT && !chosen.has(member.id)).map((member) => member.id);
  const button = form.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    if (name !== group.name) await post('/admin/groups/update', { id: group.id, name });
    if (added.length) await post('/admin/groups/add', { id: group.id, hostid: added });
    if (removed.length) await post('/admin/groups/remove', { id: group.id, hostid: removed });
    showMessage(message, `The host group ${name} is saved.`, 'ok');
  } catch (refused) {
    fill(error, refused.message);
  } finally {
    button.disabled = false;
  }
  load();
});

$('#cancel').addEventListener('click', close);

load();
