// The frame of every page: the top bar with the navigation, the notices
// count for administrators, the signed-in user and logout. The page's
// <body> says which entry is current (data-nav) and whether the user is an
// administrator (data-admin="1", from the server).

import { getJSON, post } from './api.js';
import { el, fill } from './ui.js';

const MENU = [
  { key: 'dashboard', label: 'Dashboard', href: '/index.csp' },
  { key: 'status', label: 'Status', href: '/status/hosts/' },
  { key: 'events', label: 'Events', href: '/reports/events/' },
  {
    key: 'reports',
    label: 'Reports',
    items: [
      { key: 'uptime', label: 'Uptime', href: '/reports/uptime/' },
      { key: 'analytics', label: 'Analytics', href: '/reports/analytics/' },
    ],
  },
  {
    key: 'admin',
    label: 'Admin',
    admin: true,
    items: [
      { label: 'Hosts', href: '/admin/hosts/' },
      { label: 'Groups', href: '/admin/groups/' },
      { label: 'Roles', href: '/admin/roles/' },
      { label: 'Users', href: '/admin/users/' },
      { label: 'Alerts', href: '/admin/alerts/' },
      { key: 'servers', label: 'Mail & chat', href: '/admin/alert/servers.html' },
      { key: 'messages', label: 'Messages', href: '/admin/alert/messages.html' },
      { key: 'settings', label: 'Settings', href: '/admin/settings/' },
    ],
  },
];

export function isAdmin() {
  return document.body.dataset.admin === '1';
}

// The account page: without an id it shows the signed-in user's own to a
// user who is no administrator; an administrator names his id, found by his
// name among the users.
const ACCOUNT = '/admin/users/edit';

async function accountOf(name, link) {
  if (!isAdmin() || !name) return;
  const answer = await getJSON('/map/user');
  const me = ((answer && answer.map && answer.map.user) || []).find((user) => user.name === name);
  if (me) link.href = `${ACCOUNT}?id=${encodeURIComponent(me.id)}`;
}

function link(entry, current) {
  return el('a', { href: entry.href, 'aria-current': (entry.key || entry.href) === current ? 'page' : null }, entry.label);
}

function menu(entry, current) {
  const open = entry.key === current || entry.items.some((item) => (item.key || item.href) === current);
  const details = el(
    'details',
    { class: open ? 'current' : null },
    el('summary', { 'aria-current': open ? 'true' : null }, `${entry.label} ▾`),
    el('div', {}, entry.items.map((item) => link(item, current))),
  );
  return details;
}

// Only one submenu is open at a time, and a click elsewhere closes it.
function closeMenus(bar, except) {
  for (const details of bar.querySelectorAll('details[open]')) if (details !== except) details.open = false;
}

// The entry of the page: the one whose address the page's path begins
// with (the longest), else the one the page names.
function currentEntry(named) {
  let best = null;
  for (const entry of MENU.flatMap((one) => one.items || [one])) {
    const path = new URL(entry.href, location.href).pathname;
    if (location.pathname.startsWith(path) && (!best || path.length > best.path.length)) best = { key: entry.key || entry.href, path };
  }
  return best ? best.key : named;
}

// Keyboard use of the frame: a link past the top bar to the content, and
// Escape closes an open submenu, back on its button.
function keyboard(bar) {
  const main = document.querySelector('main');
  if (main) {
    if (!main.id) main.id = 'content';
    main.tabIndex = -1;
    const skip = el('a', { class: 'skip-link', href: `#${main.id}` }, 'Skip to content');
    skip.addEventListener('click', (event) => {
      event.preventDefault();
      main.focus();
    });
    bar.before(skip);
  }
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    for (const details of bar.querySelectorAll('details[open]')) {
      details.open = false;
      if (details.contains(document.activeElement) || document.activeElement === document.body) details.querySelector('summary').focus();
    }
  });
}

export function frame() {
  const current = currentEntry(document.body.dataset.nav || '');
  const nav = el(
    'nav',
    { class: 'nav', 'aria-label': 'Main' },
    MENU.filter((entry) => !entry.admin || isAdmin()).map((entry) => (entry.items ? menu(entry, current) : link(entry, current))),
  );
  const user = el('a', { class: 'user', href: ACCOUNT, title: 'Your account: password and picture' });
  const notices = el('a', { class: 'notices-count hidden', href: '/index.csp#notices', title: 'Notices' });
  const logout = el('button', { type: 'button', class: 'logout' }, 'Log out');
  const toggle = el('button', { type: 'button', class: 'menu-button', 'aria-expanded': 'false' }, 'Menu');
  const bar = el(
    'header',
    { class: 'topbar' },
    el('a', { class: 'brand', href: '/index.csp' }, 'Ostrane'),
    toggle,
    nav,
    el('div', { class: 'session' }, notices, user, logout),
  );
  toggle.addEventListener('click', () => {
    const open = bar.classList.toggle('open');
    toggle.setAttribute('aria-expanded', String(open));
  });
  bar.addEventListener('toggle', (event) => event.target.open && closeMenus(bar, event.target), true);
  document.addEventListener('click', (event) => {
    if (!bar.contains(event.target)) closeMenus(bar, null);
  });
  logout.addEventListener('click', async () => {
    logout.disabled = true;
    try {
      await post('/session/invalidate');
    } catch (e) {
      // The session is gone either way, or will be asked for again.
    }
    location.assign('/');
  });
  const top = document.getElementById('top');
  if (top) top.replaceWith(bar);
  else document.body.prepend(bar);
  keyboard(bar);

  getJSON('/map/user/remote')
    .then((answer) => {
      const name = (answer && answer.map && answer.map['remote-user']) || '';
      fill(user, name);
      return accountOf(name, user);
    })
    .catch(() => {});
  if (isAdmin()) {
    loadNotices()
      .then((list) => {
        if (list.length > 0) fill(notices, String(list.length)).classList.remove('hidden');
        notices.title = `${list.length} notice${list.length === 1 ? '' : 's'}`;
      })
      .catch(() => {});
  }
}

// The system notices; an empty list for a user who is not an administrator
// or while the server offers none.
export async function loadNotices() {
  const list = await getJSON('/admin/general/messages');
  return Array.isArray(list) ? list : [];
}

// A notice's text may hold links: it is read as an inert document and only
// its text and its links that lead to http or https (also relative ones, on
// this server, which are relative to its root whatever page shows them) are
// kept.
function safeLink(href) {
  if (!href) return null;
  try {
    const url = new URL(href, `${location.origin}/`);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (e) {
    return null;
  }
}

export function noticeText(message) {
  const parsed = new DOMParser().parseFromString(`<body>${message}</body>`, 'text/html');
  const out = document.createDocumentFragment();
  const walk = (node, into) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        into.append(document.createTextNode(child.textContent));
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const href = child.tagName === 'A' ? safeLink(child.getAttribute('href')) : null;
        if (href) {
          const anchor = el('a', { href, rel: 'noopener noreferrer' });
          anchor.textContent = child.textContent;
          into.append(anchor);
        } else {
          walk(child, into);
        }
      }
    }
  };
  walk(parsed.body, out);
  return out;
}
