// The roles page: every role with its rights and members, a switch that
// turns a role on or off, and an editor for the name, the flags, the rows
// of rights on hosts and host groups, and the members. Built-in roles are
// neither switched off nor deleted, and the built-in administrators keep
// their admin flag.

import { getJSON, post } from './api.js';
import { hostLabels } from './hostnames.js';
import { frame } from './layout.js';
import { $, el, fill, showMessage } from './ui.js';

frame();

const RIGHTS = [
  [2, 'View'],
  [4, 'Service Actions'],
  [1, 'Collector access'],
];

let roles = [];
let hosts = [];
let groups = [];
let users = [];
let editing = null; // the role in the editor; {} for a new one

const message = $('#message');

const nameOf = (list, id) => {
  const found = list.find((entry) => entry.id === id);
  return found ? found.name : `#${id}`;
};
const ids = (values) => values.map(Number);
const lockedAdmin = (role) => role.builtin && role.admin;

function rightsText(row) {
  const rights = RIGHTS.filter(([bit]) => ids(row.permission).includes(bit)).map(([, label]) => label);
  const where = [...ids(row.hosts).map((id) => nameOf(hosts, id)), ...ids(row.hostgroups).map((id) => `group ${nameOf(groups, id)}`)];
  return `${rights.join(', ') || 'Nothing'} on ${where.length ? where.join(', ') : 'every host'}`;
}

async function load() {
  try {
    const [list, model, map] = await Promise.all([getJSON('/admin/roles/list'), getJSON('/admin/groups/list'), getJSON('/map/user')]);
    roles = list;
    const labels = hostLabels(model.hosts);
    hosts = model.hosts.map((host) => ({ ...host, name: labels.get(String(host.id)) }));
    groups = model.groups;
    users = (map.map && map.map.user) || [];
  } catch (refused) {
    showMessage(message, `Could not load the roles: ${refused.message}`);
    return;
  }
  draw();
}

function draw() {
  const rows = roles.map((role) =>
    el(
      'tr',
      { 'data-role': role.id },
      el('td', {}, role.name, role.builtin ? el('span', { class: 'muted' }, ' (built in)') : null),
      el('td', {}, role.description),
      el('td', {}, role.admin ? 'Administrators' : role.rolerows.length ? role.rolerows.map(rightsText).join('; ') : el('span', { class: 'muted' }, 'No rights')),
      el('td', {}, ids(role.members.users).map((id) => nameOf(users, id)).join(', ') || el('span', { class: 'muted' }, 'Nobody')),
      el(
        'td',
        {},
        el(
          'label',
          { class: 'check', title: role.builtin ? 'Built-in roles stay on' : null },
          el('input', { type: 'checkbox', checked: role.active, disabled: role.builtin, onchange: (event) => toggle(role, event.target) }),
          'Active',
        ),
      ),
      el(
        'td',
        { class: 'actions' },
        el('button', { type: 'button', class: 'secondary', onclick: () => open(role) }, 'Edit'),
        ' ',
        el('button', { type: 'button', class: 'secondary', disabled: role.builtin, onclick: () => remove(role) }, 'Delete'),
      ),
    ),
  );
  const head = ['Role', 'Description', 'Rights', 'Members', 'State', ''].map((label) => el('th', {}, label));
  fill($('#roles'), el('div', { class: 'table-box' }, el('table', {}, el('thead', {}, el('tr', {}, head)), el('tbody', {}, rows))));
}

async function toggle(role, box) {
  try {
    await post('/admin/roles/updateactive', { id: role.id, active: box.checked });
    showMessage(message, `The role ${role.name} is ${box.checked ? 'on' : 'off'}.`, 'ok');
  } catch (refused) {
    box.checked = !box.checked;
    showMessage(message, refused.message);
  }
  load();
}

async function remove(role) {
  if (!confirm(`Delete the role "${role.name}"? Its members lose the rights it grants.`)) return;
  try {
    await post('/admin/roles/delete', { id: role.id });
    if (editing && editing.id === role.id) close();
    showMessage(message, `The role ${role.name} is deleted.`, 'ok');
  } catch (refused) {
    showMessage(message, refused.message);
  }
  load();
}

function options(list, chosen) {
  return list.map((entry) => el('option', { value: entry.id, selected: chosen.includes(entry.id) }, entry.name));
}

function rowEditor(row = { hosts: [], hostgroups: [], permission: [] }) {
  const box = el(
    'fieldset',
    { class: 'role-row' },
    el('label', {}, 'Hosts', el('select', { multiple: true, name: 'hosts', size: 5 }, options(hosts, ids(row.hosts)))),
    el('label', {}, 'Host groups', el('select', { multiple: true, name: 'hostgroups', size: 5 }, options(groups, ids(row.hostgroups)))),
    el(
      'div',
      {},
      RIGHTS.map(([bit, label]) =>
        el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'permission', value: bit, checked: ids(row.permission).includes(bit) }), label),
      ),
    ),
    el('div', {}, el('button', { type: 'button', class: 'secondary', onclick: () => box.remove() }, 'Remove this row')),
  );
  return box;
}

function open(role) {
  editing = role;
  const form = $('#edit');
  const known = role.id !== undefined;
  fill($('#editor-title'), known ? `Role ${role.name}` : 'New role');
  form.elements.name.value = role.name || '';
  form.elements.description.value = role.description || '';
  form.elements.admin.checked = !!role.admin;
  form.elements.active.checked = known ? role.active : true;
  form.elements.admin.disabled = form.elements.active.disabled = known && lockedAdmin(role);
  fill($('#rows'), (role.rolerows || []).map((row) => rowEditor(row)));
  const members = ids((role.members && role.members.users) || []);
  fill(
    $('#members'),
    users.length
      ? users.map((user) => el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'userid', value: user.id, checked: members.includes(user.id) }), user.name))
      : el('p', { class: 'muted' }, 'No users yet.'),
  );
  fill(form.querySelector('.field-error'));
  $('#editor').classList.remove('hidden');
  form.elements.name.focus();
}

function close() {
  editing = null;
  $('#editor').classList.add('hidden');
}

// The form's parameters, or the problem that keeps it from being sent.
function read(form) {
  const name = form.elements.name.value.trim();
  if (!name) return { problem: 'Give the role a name.' };
  if (roles.some((role) => role.name === name && role.id !== editing.id)) return { problem: 'Another role has this name.' };
  const params = {
    name,
    description: form.elements.description.value,
    admin: form.elements.admin.checked,
    active: form.elements.active.checked,
  };
  const rows = [...form.querySelectorAll('.role-row')];
  for (const [i, row] of rows.entries()) {
    params[`hosts${i}`] = [...row.querySelector('[name="hosts"]').selectedOptions].map((o) => o.value);
    params[`hostgroups${i}`] = [...row.querySelector('[name="hostgroups"]').selectedOptions].map((o) => o.value);
    params[`permission${i}`] = [...row.querySelectorAll('[name="permission"]:checked')].map((box) => box.value);
    if (!params[`permission${i}`].length) return { problem: `Choose at least one right in row ${i + 1}.` };
  }
  params.rolerowscount = rows.length;
  const members = [...form.querySelectorAll('[name="userid"]:checked')].map((box) => Number(box.value));
  return { params, members };
}

$('#edit').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target;
  const error = form.querySelector('.field-error');
  const { problem, params, members } = read(form);
  fill(error, problem || '');
  form.elements.name.setAttribute('aria-invalid', String(!!problem));
  if (problem) return;
  const button = form.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    if (editing.id === undefined) {
      const made = await post('/admin/roles/create', { ...params, userid: members });
      editing = { id: made.id };
    } else {
      await post('/admin/roles/update', { id: editing.id, ...params });
      const before = ids(editing.members.users);
      const added = members.filter((id) => !before.includes(id));
      const removed = before.filter((id) => !members.includes(id));
      if (added.length) await post('/admin/roles/adduser', { id: editing.id, userid: added });
      if (removed.length) await post('/admin/roles/removeuser', { id: editing.id, userid: removed });
    }
    showMessage(message, `The role ${params.name} is saved.`, 'ok');
    close();
  } catch (refused) {
    fill(error, refused.message);
  } finally {
    button.disabled = false;
  }
  load();
});

$('#add-row').addEventListener('click', () => $('#rows').append(rowEditor()));
$('#new').addEventListener('click', () => open({}));
$('#cancel').addEventListener('click', close);

load();
