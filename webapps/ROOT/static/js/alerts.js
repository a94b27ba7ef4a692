// The alert rules: the list with switching and deleting, and the editor of
// a rule's conditions and actions, with a test message or test program run
// from an action as it stands in the form.

import { getJSON, post, postForm } from './api.js';
import { labelled } from './hostnames.js';
import { frame, isAdmin } from './layout.js';
import { $, el, fill, showMessage } from './ui.js';

frame();

// Action selectors as the server stores them.
const MAIL_TO_USER = 0;
const MAIL_TO_ADDRESS = 1;
const CHAT_TO_USER = 2;
const CHAT_TO_ADDRESS = 3;
const PROGRAM = 4;
const ACTION_WORDS = ['Mail to users', 'Mail to addresses', 'Instant message to users', 'Instant message to addresses', 'Run a program'];

// The checks the server makes of a target address.
const MAIL_ADDRESS = /^([^@ ]+@){1}([-a-zA-Z0-9]+(\.)?)+([a-zA-Z]{2,})?$/;
const CHAT_ADDRESS = /^([^@ ]+@)?([-a-zA-Z0-9]+(\.)?)+([a-zA-Z]{2,})?$/;

const CONDITION_LISTS = [
  { key: 'hosts', label: 'Hosts' },
  { key: 'hostgroups', label: 'Host groups' },
  { key: 'services', label: 'Services' },
  { key: 'servicegroups', label: 'Service groups' },
  { key: 'states', label: 'States' },
  { key: 'events', label: 'Events' },
];

const message = $('#message');
const editor = $('#editor');
let choices = null;
let rules = [];
let editing = null;

function byName(a, b) {
  return a.name.localeCompare(b.name);
}

function entries(dictionary) {
  return Object.entries(dictionary || {}).map(([id, name]) => ({ id: String(id), name }));
}

// What the conditions and actions can be chosen from, from the map.
async function loadChoices() {
  const { map } = await getJSON('/map');
  const ids = map.id || {};
  return {
    hosts: (await labelled(entries(ids.host))).sort(byName),
    hostgroups: entries(ids.hostgroup).sort(byName),
    services: (map.service || []).map((s) => ({ id: String(s.id), name: s.name })),
    servicegroups: (map.servicegroup || []).map((s) => ({ id: String(s.id), name: s.name })),
    states: entries(ids.statetype),
    events: (map.event || []).filter((e) => e.id !== '0').map((e) => ({ id: String(e.id), name: e.name })),
    actions: ACTION_WORDS.map((word, code) => ({ id: String(code), name: (ids.action && ids.action[code]) || word })),
    operators: ids.operator || {},
    users: map.user || [],
  };
}

function namesOf(list, values) {
  const known = new Map(list.map((item) => [item.id, item.name]));
  return values.map((value) => known.get(String(value)) || `#${value}`);
}

function userName(id) {
  const user = choices.users.find((u) => String(u.id) === String(id));
  return user ? user.name : `#${id}`;
}

function describeAction(action) {
  const code = Number(action.action);
  const word = ACTION_WORDS[code] || `Action ${code}`;
  const targets = code === MAIL_TO_USER || code === CHAT_TO_USER ? action.targets.map(userName) : action.targets;
  return `${word}${targets.length ? `: ${targets.join(', ')}` : ''}`;
}

function describeOperator(rule) {
  const rows = rule.rulerows.length;
  const count = `${rows} condition${rows === 1 ? '' : 's'}`;
  if (rule.operator === 1) return `none of ${count} matches`;
  if (rule.operator === 0) return rows ? `any of ${count} matches` : 'never (no condition)';
  return 'never (no operator)';
}

async function switchRule(rule, button) {
  button.disabled = true;
  try {
    await post('/admin/alerts/updateactive', { id: rule.id, active: rule.active ? 0 : 1 });
    showMessage(message, `${rule.active ? 'Switched off' : 'Switched on'}: ${rule.description}`, 'ok');
    await refresh();
  } catch (refused) {
    button.disabled = false;
    showMessage(message, `Could not switch the rule: ${refused.message}`);
  }
}

async function deleteRule(rule, button) {
  if (!window.confirm(`Delete the rule "${rule.description}"? Alerts it has queued are not sent.`)) return;
  button.disabled = true;
  try {
    await post('/admin/alerts/delete', { id: rule.id });
    if (editing && editing.id === rule.id) closeEditor();
    showMessage(message, `Deleted: ${rule.description}`, 'ok');
    await refresh();
  } catch (refused) {
    button.disabled = false;
    showMessage(message, `Could not delete the rule: ${refused.message}`);
  }
}

function drawRules() {
  const body = $('#rules tbody');
  if (rules.length === 0) {
    fill(body, el('tr', {}, el('td', { colspan: 5, class: 'empty' }, 'No alert rules yet: add one with New rule.')));
    return;
  }
  fill(
    body,
    rules.map((rule) => {
      const toggle = el('button', { type: 'button', class: 'secondary switch', 'aria-pressed': String(rule.active) }, rule.active ? 'Switch off' : 'Switch on');
      toggle.addEventListener('click', () => switchRule(rule, toggle));
      const edit = el('button', { type: 'button', class: 'secondary edit' }, 'Edit');
      edit.addEventListener('click', () => openEditor(rule));
      const remove = el('button', { type: 'button', class: 'secondary delete' }, 'Delete');
      remove.addEventListener('click', () => deleteRule(rule, remove));
      return el(
        'tr',
        { 'data-rule': rule.id },
        el('td', { class: 'rule-name' }, rule.description),
        el('td', {}, el('span', { class: `led led-${rule.active ? 2 : 3}` }, rule.active ? 'On' : 'Off')),
        el('td', {}, describeOperator(rule)),
        el('td', {}, rule.actionrows.length ? el('ul', { class: 'plain' }, rule.actionrows.map((a) => el('li', {}, describeAction(a)))) : el('span', { class: 'muted' }, 'none')),
        el('td', { class: 'actions' }, toggle, ' ', edit, ' ', remove),
      );
    }),
  );
}

async function refresh() {
  rules = (await getJSON('/admin/alerts/list')) || [];
  drawRules();
}

function multiple(name, label, list, chosen) {
  const wanted = new Set((chosen || []).map(String));
  const id = `${name}-${Math.random().toString(36).slice(2)}`;
  return el(
    'label',
    { for: id },
    label,
    el(
      'select',
      { id, name, multiple: true, size: Math.min(5, Math.max(2, list.length)) },
      list.length
        ? list.map((item) => el('option', { value: item.id, selected: wanted.has(item.id) }, item.name))
        : el('option', { disabled: true }, 'none known yet'),
    ),
  );
}

function selected(select) {
  return [...select.selectedOptions].map((option) => option.value);
}

function addCondition(row = {}) {
  const box = el(
    'fieldset',
    { class: 'filters condition' },
    el('legend', {}, 'Condition'),
    CONDITION_LISTS.map((list) => multiple(list.key, list.label, choices[list.key], row[list.key])),
  );
  const remove = el('button', { type: 'button', class: 'secondary' }, 'Remove');
  remove.addEventListener('click', () => box.remove());
  box.append(remove);
  $('#conditions').append(box);
}

// The parts of an action's form that its selector shows.
function drawTargets(box, action) {
  const code = Number(box.querySelector('select[name=action]').value);
  const part = box.querySelector('.targets');
  const targets = action.targets || [];
  if (code === MAIL_TO_USER || code === CHAT_TO_USER) {
    const users = choices.users.map((u) => ({ id: String(u.id), name: `${u.name} (${(code === MAIL_TO_USER ? u.mail : u.im) || 'no address'})` }));
    fill(part, multiple('users', 'Users', users, targets));
  } else if (code === PROGRAM) {
    const option = (action.options || []).find((o) => o.name === 'environment');
    fill(
      part,
      el('label', {}, 'Program (run by /bin/sh -c)', el('input', { name: 'program', value: targets[0] || '', autocomplete: 'off' })),
      el('label', {}, 'Environment (NAME=value; NAME=value)', el('input', { name: 'environment', value: option ? option.value : '', autocomplete: 'off' })),
      el('label', {}, 'Time-out (seconds; -1 uses the setting)', el('input', { name: 'timeout', type: 'number', min: -1, value: action.timeout ?? -1 })),
    );
  } else {
    fill(
      part,
      el(
        'label',
        {},
        code === MAIL_TO_ADDRESS ? 'Mail addresses, one a line' : 'Chat addresses, one a line',
        el('textarea', { name: 'addresses', rows: 2, autocomplete: 'off' }, targets.join('\n')),
      ),
    );
  }
  fill(box.querySelector('.test'), code === PROGRAM ? 'Run test program' : 'Send test message');
  fill(box.querySelector('.test-output'));
  box.querySelector('.test-output').classList.add('hidden');
}

function addAction(action = { action: String(MAIL_TO_ADDRESS), repetition: 0, targets: [] }) {
  const select = el(
    'select',
    { name: 'action' },
    choices.actions.map((a) => el('option', { value: a.id, selected: String(action.action) === a.id }, a.name)),
  );
  const box = el(
    'fieldset',
    { class: 'filters action' },
    el('legend', {}, 'Action'),
    el('label', {}, 'Do', select),
    el('div', { class: 'targets filters' }),
    el('label', {}, 'Repeat every (seconds; 0 once)', el('input', { name: 'repetition', type: 'number', min: 0, value: Math.max(0, action.repetition || 0) })),
    el('button', { type: 'button', class: 'secondary test' }),
    el('button', { type: 'button', class: 'secondary remove' }, 'Remove'),
    el('div', { class: 'field-error action-error', 'aria-live': 'polite' }),
    el('pre', { class: 'test-output hidden', 'aria-live': 'polite' }),
  );
  select.addEventListener('change', () => drawTargets(box, { targets: [] }));
  box.querySelector('.remove').addEventListener('click', () => box.remove());
  box.querySelector('.test').addEventListener('click', () => runTest(box));
  drawTargets(box, action);
  $('#actions').append(box);
}

// An action's targets as the form holds them, and the first problem with
// them, if any.
function readAction(box) {
  const code = Number(box.querySelector('select[name=action]').value);
  const field = (name) => box.querySelector(`[name=${name}]`);
  let targets = [];
  let problem = '';
  let environment = '';
  if (code === MAIL_TO_USER || code === CHAT_TO_USER) {
    targets = selected(field('users'));
    if (targets.length === 0) problem = 'Choose at least one user.';
  } else if (code === PROGRAM) {
    const program = field('program').value.trim();
    environment = field('environment').value.trim();
    targets = program ? [program] : [];
    if (!program) problem = 'Give the program to run.';
  } else {
    targets = field('addresses').value.split('\n').map((a) => a.trim()).filter((a) => a);
    const pattern = code === MAIL_TO_ADDRESS ? MAIL_ADDRESS : CHAT_ADDRESS;
    const bad = targets.find((a) => !pattern.test(a));
    if (targets.length === 0) problem = 'Give at least one address.';
    else if (bad) problem = `Not a valid address: ${bad}`;
  }
  const repetition = Number(field('repetition').value || 0);
  if (!Number.isInteger(repetition) || repetition < 0) problem = problem || 'Repeat every: a whole number of seconds, 0 or more.';
  let timeout = -1;
  if (code === PROGRAM) {
    timeout = Number(field('timeout').value === '' ? -1 : field('timeout').value);
    if (!Number.isInteger(timeout) || timeout < -1) problem = problem || 'Time-out: a whole number of seconds, or -1.';
  }
  return { code, targets, environment, repetition, timeout, problem };
}

// The addresses a test message goes to: the chosen users' own for user
// actions.
function testAddresses(read) {
  if (read.code !== MAIL_TO_USER && read.code !== CHAT_TO_USER) return read.targets;
  return read.targets
    .map((id) => choices.users.find((u) => String(u.id) === id))
    .map((u) => (u ? (read.code === MAIL_TO_USER ? u.mail : u.im) : ''))
    .filter((a) => a);
}

async function runTest(box) {
  const read = readAction(box);
  const error = box.querySelector('.action-error');
  const output = box.querySelector('.test-output');
  fill(error, read.problem);
  if (read.problem) return;
  const button = box.querySelector('.test');
  button.disabled = true;
  fill(output, read.code === PROGRAM ? 'Running…' : 'Sending…').classList.remove('hidden');
  try {
    const text =
      read.code === PROGRAM
        ? await postForm('/admin/alerts/testprogram', { program: read.targets[0], environment: read.environment })
        : await postForm('/admin/alerts/testmessage', { action: read.code, targets: testAddresses(read) });
    fill(output, text);
    output.dataset.done = '1';
  } catch (refused) {
    fill(output);
    output.classList.add('hidden');
    fill(error, refused.message);
  } finally {
    button.disabled = false;
  }
}

function openEditor(rule) {
  editing = rule;
  fill($('#editor-heading'), rule ? `Edit rule: ${rule.description}` : 'New rule');
  $('#rule-name').value = rule ? rule.description : '';
  $('#rule-operator').value = rule && rule.operator === 1 ? '1' : '0';
  fill($('#conditions'));
  fill($('#actions'));
  fill($('#name-error'));
  fill($('#editor-error'));
  for (const row of rule ? rule.rulerows : [{}]) addCondition(row);
  for (const action of rule ? rule.actionrows : []) addAction(action);
  editor.classList.remove('hidden');
  $('#rule-name').focus();
}

function closeEditor() {
  editing = null;
  editor.classList.add('hidden');
}

// The form as the server reads it; null, with the problems shown, when it
// is not ready to be posted.
function readForm() {
  let ready = true;
  const description = $('#rule-name').value.trim();
  fill($('#name-error'), description ? '' : 'Give the rule a name.');
  $('#rule-name').setAttribute('aria-invalid', String(!description));
  if (!description) ready = false;
  else if (rules.some((r) => r.description === description && (!editing || r.id !== editing.id))) {
    fill($('#name-error'), 'Another rule has this name.');
    ready = false;
  }
  const params = { description, operator: $('#rule-operator').value };
  const conditions = [...document.querySelectorAll('#conditions .condition')];
  params.rulerowscount = conditions.length;
  conditions.forEach((box, i) => {
    for (const list of CONDITION_LISTS) params[`${list.key}${i}`] = selected(box.querySelector(`select[name=${list.key}]`));
  });
  const actions = [...document.querySelectorAll('#actions .action')];
  params.actionrowscount = actions.length;
  actions.forEach((box, i) => {
    const read = readAction(box);
    fill(box.querySelector('.action-error'), read.problem);
    if (read.problem) ready = false;
    params[`action${i}`] = read.code;
    params[`repetition${i}`] = read.repetition;
    params[`timeout${i}`] = read.timeout;
    params[`targets${i}`] = read.targets;
    if (read.code === PROGRAM && read.environment) params[`options${i}`] = [read.environment];
  });
  return ready ? params : null;
}

async function save(event) {
  event.preventDefault();
  fill($('#editor-error'));
  const params = readForm();
  if (!params) {
    fill($('#editor-error'), 'Please correct the fields marked above.');
    return;
  }
  const button = $('#save');
  button.disabled = true;
  try {
    if (editing) await post('/admin/alerts/update', { id: editing.id, ...params });
    else await post('/admin/alerts/create', params);
    showMessage(message, `Saved: ${params.description}`, 'ok');
    closeEditor();
    await refresh();
  } catch (refused) {
    const text = refused.message.replace(/^\w+Exception: /, '');
    if (/rule name|Rule exists/.test(text)) fill($('#name-error'), text);
    fill($('#editor-error'), `The server refused the rule: ${text}`);
  } finally {
    button.disabled = false;
  }
}

async function start() {
  if (!isAdmin()) {
    fill($('#rules tbody'), el('tr', {}, el('td', { colspan: 5, class: 'empty' }, 'Only administrators can see and change the alert rules.')));
    return;
  }
  try {
    choices = await loadChoices();
    await refresh();
  } catch (refused) {
    showMessage(message, `Could not load the alert rules: ${refused.message}`);
    return;
  }
  $('#new-rule').classList.remove('hidden');
  $('#new-rule').addEventListener('click', () => openEditor(null));
  $('#add-condition').addEventListener('click', () => addCondition());
  $('#add-action').addEventListener('click', () => addAction());
  $('#cancel').addEventListener('click', closeEditor);
  // A complaint goes as soon as the field changes.
  $('#rule-name').addEventListener('input', () => {
    fill($('#name-error'));
    fill($('#editor-error'));
    $('#rule-name').removeAttribute('aria-invalid');
  });
  $('#actions').addEventListener('input', (event) => {
    const box = event.target.closest('.action');
    if (box) fill(box.querySelector('.action-error'));
  });
  editor.addEventListener('submit', save);
}

start();
