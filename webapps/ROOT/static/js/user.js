// One user account: an administrator adds or edits any account with its
// roles; every user edits his own. The form is checked before it is posted,
// a refusal of the server shows beside the field it concerns, and a picture
// chosen is uploaded once the account is saved.

import { ApiError, csrfToken, getJSON, post } from './api.js';
import { MAX_PICTURE, PICTURE_TYPES, showAvatar } from './avatar.js';
import { frame, isAdmin } from './layout.js';
import { DASHBOARD, showFinalRefusal } from './live.js';
import { $, el, fill, pageParams, showMessage } from './ui.js';

frame();

const form = $('#user-form');
const me = document.body.dataset.user || '';
const given = pageParams().get('id') || '';
// A user who is no administrator edits his own account.
let id = /^\d{1,19}$/.test(given) ? given : isAdmin() ? '' : me;
let creating = id === '';
const self = id !== '' && id === me;
// The list of users is the administrators' page.
if (!isAdmin()) $('#cancel').href = '/index.csp';
const MIN_PASSWORD = 8;

// The longest values the server takes, in bytes.
const LIMITS = { uname: 20, fullname: 255, password: 128, title: 255, email: 255, phone: 40, mobile: 40, imname: 255, imtype: 20 };
const PROFILE = ['title', 'email', 'phone', 'mobile', 'imname', 'imtype'];

let stored = null;
// The role ids kept when the roles cannot be listed, so that saving changes none.
let keptRoles = [];

function bytes(text) {
  return new TextEncoder().encode(text).length;
}

function setError(field, text) {
  const box = $(`#${field}-error`);
  if (box) fill(box, text || '');
  const input = form.elements[field];
  if (input && input.setAttribute) input.setAttribute('aria-invalid', String(!!text));
  return !text;
}

function clearErrors() {
  for (const box of form.querySelectorAll('.field-error')) fill(box);
  for (const input of form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
  showMessage($('#message'), '');
}

function picture() {
  return form.elements.picture.files[0] || null;
}

function pictureProblem(file) {
  if (!file) return '';
  if (!PICTURE_TYPES.includes(file.type)) return 'Choose a PNG, JPEG or GIF picture.';
  if (file.size > MAX_PICTURE) return 'The picture is larger than 1 MB.';
  return '';
}

// Checks every field as the server will; true when the form may be posted.
function check() {
  clearErrors();
  let ok = true;
  const value = (name) => form.elements[name].value.trim();
  if (!value('uname')) ok = setError('uname', 'Give a login name.') && ok;
  else if (/\s/.test(value('uname'))) ok = setError('uname', 'A login name has no blanks.') && ok;
  if (!value('fullname')) ok = setError('fullname', 'Give the full name.') && ok;
  for (const [name, limit] of Object.entries(LIMITS)) {
    if (name !== 'password' && bytes(value(name)) > limit) ok = setError(name, `At most ${limit} characters.`) && ok;
  }
  const email = value('email');
  if (email && !/^[^\s@]+@[^\s@]+$/.test(email)) ok = setError('email', 'Give a mail address such as name@example.com.') && ok;
  const password = form.elements.password.value;
  if (creating && !password) ok = setError('password', 'Choose a password.') && ok;
  else if (password && password.length < MIN_PASSWORD) ok = setError('password', `Use at least ${MIN_PASSWORD} characters.`) && ok;
  else if (bytes(password) > LIMITS.password) ok = setError('password', `At most ${LIMITS.password} characters.`) && ok;
  else if (password !== form.elements.again.value) ok = setError('password', 'The two passwords differ.') && ok;
  const problem = pictureProblem(picture());
  if (problem) ok = setError('picture', problem) && ok;
  if (isAdmin() && self && !chosenRoles().some((role) => adminRoles.has(role))) {
    ok = setError('roles', 'Keep yourself in an admin role.') && ok;
  }
  return ok;
}

// The server's refusal beside the field it concerns, else above the form.
function showRefusal(message) {
  const field = Object.keys(LIMITS).find((name) => message.includes(`${name}:`));
  if (field) return setError(field, message.slice(message.indexOf(`${field}:`) + field.length + 1).trim());
  if (message.includes('User Name already exists')) return setError('uname', 'This login name is taken: choose another one.');
  if (message.includes('admin role')) return setError('roles', 'You cannot remove yourself from the admin role.');
  if (message.includes('Uploading user image') || message.includes('Invalid image file')) {
    return setError('picture', message.replace(/^.*?--\s*/, ''));
  }
  return showMessage($('#message'), message);
}

const adminRoles = new Set();

function chosenRoles() {
  const boxes = form.querySelectorAll('input[name="roleid"]');
  if (boxes.length === 0) return keptRoles;
  return [...boxes].filter((box) => box.checked).map((box) => box.value);
}

async function loadRoles(current) {
  const box = $('#roles');
  keptRoles = current.map(String);
  try {
    const roles = await getJSON('/admin/roles/list');
    for (const role of roles) if (role.admin && role.active) adminRoles.add(String(role.id));
    fill(
      box,
      el('legend', {}, 'Roles'),
      roles.length === 0
        ? el('p', { class: 'muted' }, 'No roles yet.')
        : roles.map((role) =>
            el(
              'label',
              { class: 'check' },
              el('input', { type: 'checkbox', name: 'roleid', value: role.id, checked: keptRoles.includes(String(role.id)) }),
              ` ${role.name}`,
              role.active ? '' : el('span', { class: 'muted' }, ' (inactive)'),
              role.description ? el('span', { class: 'muted' }, ` – ${role.description}`) : '',
            ),
          ),
    );
  } catch (error) {
    fill(box, el('legend', {}, 'Roles'), el('p', { class: 'muted' }, 'The roles cannot be listed now; saving keeps the roles as they are.'));
    // The own admin role cannot be told: the server checks it.
    for (const role of keptRoles) adminRoles.add(role);
  }
}

async function load() {
  $('#password-hint').classList.toggle('hidden', creating);
  if (creating) {
    fill($('#heading'), 'New user');
    document.title = 'New user · Ostrane';
    if (isAdmin()) await loadRoles([]);
    return;
  }
  try {
    stored = await getJSON('/admin/users/get', { id });
    fill($('#heading'), self ? 'Your account' : stored.fullname || stored.uname);
    for (const name of ['uname', 'fullname', ...PROFILE]) form.elements[name].value = stored[name] || '';
    showAvatar($('#avatar'), stored);
    if (isAdmin()) await loadRoles(stored.roles || []);
  } catch (error) {
    const back = isAdmin() ? { href: '/admin/users/', label: 'All users' } : DASHBOARD;
    if (showFinalRefusal(error, { 403: 'You may see and change only your own account.', 404: 'There is no user with this id: the account may have been deleted.' }, back)) return;
    showMessage($('#message'), error.message);
    $('#save').disabled = true;
  }
}

// Posts the picture of the account userid as a multipart form.
async function upload(userid, file) {
  const body = new FormData();
  body.append('id', String(userid));
  body.append('uploadimage', file, file.name);
  const response = await fetch('/admin/users/upload', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Accept: 'application/json', CSRFToken: await csrfToken() },
    body,
  });
  if (response.ok) return;
  let message = `${response.status} ${response.statusText}`;
  try {
    const answer = await response.json();
    if (answer && typeof answer.error === 'string') {
      message = new DOMParser().parseFromString(answer.error, 'text/html').documentElement.textContent;
    }
  } catch (e) {
    // Not JSON: the status says it.
  }
  throw new ApiError(response.status, message);
}

async function newId(uname) {
  const users = await getJSON('/admin/users/list');
  const found = (users || []).find((user) => user.uname === uname);
  return found ? String(found.id) : '';
}

// A field's message goes once the field is changed.
form.addEventListener('input', (event) => {
  const names = { again: 'password', roleid: 'roles' };
  const name = names[event.target.name] || event.target.name;
  if (name && name !== 'picture') setError(name, '');
});

form.elements.picture.addEventListener('change', () => {
  const file = picture();
  const problem = pictureProblem(file);
  setError('picture', problem);
  if (file && !problem) $('#avatar').src = URL.createObjectURL(file);
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!check()) return;
  const button = $('#save');
  button.disabled = true;
  const params = { uname: form.elements.uname.value.trim(), fullname: form.elements.fullname.value.trim(), password: form.elements.password.value };
  for (const name of PROFILE) params[name] = form.elements[name].value.trim();
  if (isAdmin()) params.roleid = chosenRoles();
  const credentials = !creating && (params.password !== '' || (stored && params.uname !== stored.uname));
  let saved = creating ? '' : id;
  try {
    if (creating) {
      await post('/admin/users/create', params);
      saved = await newId(params.uname);
    } else {
      if (!credentials || !self) await post('/admin/users/update', { id, ...params });
      else {
        // The picture first: the new login name or password ends this session.
        if (picture()) await upload(id, picture());
        await post('/admin/users/update', { id, ...params }).catch((e) => {
          if (!(e instanceof ApiError) || e.status !== 401) throw e;
        });
        location.assign('/');
        return;
      }
    }
    if (picture() && saved) {
      try {
        await upload(saved, picture());
      } catch (refused) {
        // The account is saved; only the picture was refused.
        showRefusal(refused.message);
        if (creating) {
          // Saving again updates the new account.
          history.replaceState(null, '', `/admin/users/edit?id=${saved}`);
          id = saved;
          creating = false;
          stored = { uname: params.uname };
          $('#password-hint').classList.remove('hidden');
          form.elements.password.value = '';
          form.elements.again.value = '';
        }
        button.disabled = false;
        return;
      }
    }
    if (isAdmin()) location.assign(`/admin/users/?saved=${encodeURIComponent(params.uname)}`);
    else {
      showMessage($('#message'), 'Your account is saved.', 'ok');
      form.elements.password.value = '';
      form.elements.again.value = '';
      form.elements.picture.value = '';
      await load();
      button.disabled = false;
    }
  } catch (refused) {
    showRefusal(refused.message);
    button.disabled = false;
  }
});

load();
