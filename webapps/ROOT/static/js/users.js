// The list of user accounts for administrators: pictures, contact details,
// flagged passwords, and deleting an account after a confirmation in its row.

import { getJSON, post } from './api.js';
import { avatar } from './avatar.js';
import { frame, isAdmin } from './layout.js';
import { $, el, fill, led, pageParams, showMessage } from './ui.js';

frame();

function actions(user, row) {
  const edit = el('a', { class: 'button secondary', href: `/admin/users/edit?id=${encodeURIComponent(user.id)}` }, 'Edit');
  const remove = el('button', { type: 'button', class: 'secondary delete' }, 'Delete');
  const cell = el('td', { class: 'actions' }, edit, ' ', remove);
  remove.addEventListener('click', () => {
    const yes = el('button', { type: 'button', class: 'confirm-delete' }, `Delete ${user.uname}`);
    const no = el('button', { type: 'button', class: 'secondary' }, 'Keep');
    fill(cell, el('span', { class: 'confirm' }, `Delete the account ${user.uname}?`), ' ', yes, ' ', no);
    no.addEventListener('click', () => fill(cell, edit, ' ', remove));
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      try {
        await post('/admin/users/delete', { id: user.id });
        row.remove();
        showMessage($('#message'), `The account ${user.uname} was deleted.`, 'ok');
      } catch (refused) {
        showMessage($('#message'), `Could not delete ${user.uname}: ${refused.message}`);
        fill(cell, edit, ' ', remove);
      }
    });
  });
  return cell;
}

function row(user) {
  const tr = el('tr', { 'data-user': user.id });
  const chat = user.imname ? `${user.imname}${user.imtype ? ` (${user.imtype})` : ''}` : '–';
  tr.append(
    el('td', {}, el('span', { class: 'user-cell' }, avatar(user), el('span', {}, user.fullname || user.uname))),
    el('td', {}, user.uname),
    el('td', {}, user.title || '–'),
    el('td', {}, user.email ? el('a', { href: `mailto:${user.email}` }, user.email) : '–'),
    el('td', {}, user.mobile || '–'),
    el('td', {}, chat),
    el('td', {}, user.unsafepassword ? led(1, 'Weak password') : led(2, 'OK')),
    actions(user, tr),
  );
  return tr;
}

async function load() {
  const body = $('#users tbody');
  try {
    const users = await getJSON('/admin/users/list');
    if (!users || users.length === 0) {
      fill(body, el('tr', {}, el('td', { colspan: 8, class: 'empty' }, 'No users yet: add one with "Add user".')));
      return;
    }
    fill(body, users.map(row));
    const saved = pageParams().get('saved');
    if (saved) showMessage($('#message'), `The account ${saved} was saved.`, 'ok');
  } catch (error) {
    fill(body, el('tr', {}, el('td', { colspan: 8, class: 'empty' }, 'The users could not be loaded.')));
    showMessage($('#message'), error.message);
  }
}

if (isAdmin() && $('#users')) load();
