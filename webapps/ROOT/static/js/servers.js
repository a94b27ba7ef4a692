// The mail and chat servers of the alerts: a list of each kind, a form to
// add or change a server, a test of the server typed into the form, and
// deleting a server after a confirmation. Stored passwords never come to
// the page: a change that leaves the password empty keeps the stored one.

import { getJSON, post } from './api.js';
import { frame } from './layout.js';
import { showFinalRefusal } from './live.js';
import { $, el, fill, led, showMessage } from './ui.js';

const KINDS = {
  mail: {
    base: '/admin/alert/mail',
    noun: 'mail server',
    empty: 'No mail server yet: add one so that alerts can go out by mail.',
    defaultPort: 25,
    cells: (server) => [
      server.hostname,
      String(server.port),
      server.enableSSL ? 'Yes' : 'No',
      server.username || el('span', { class: 'muted' }, 'none'),
    ],
  },
  chat: {
    base: '/admin/alert/jabber',
    noun: 'chat server',
    empty: 'No chat server yet: add one so that alerts can go out as instant messages.',
    defaultPort: 5222,
    cells: (server) => [server.hostname, String(server.port), server.username],
  },
};

const message = $('#message');

// The field a refusal of the server concerns.
const REFUSALS = [
  [/^Invalid port/, 'port'],
  [/^Invalid SSL flag/, 'enableSSL'],
  [/^Hostname or IP/, 'hostname'],
  [/^Username and password/, 'username'],
];

function withoutName(text) {
  return text.replace(/^[A-Za-z]+Exception: /, '');
}

class ServerSection {
  constructor(kind, section) {
    this.kind = KINDS[kind];
    this.isMail = kind === 'mail';
    this.section = section;
    this.body = $('tbody', section);
    this.form = $('form', section);
    this.result = $('.test-result', this.form);
    $('.add', section).addEventListener('click', () => this.open(null));
    $('.cancel', this.form).addEventListener('click', () => this.close());
    $('.test', this.form).addEventListener('click', () => this.test());
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.save();
    });
    if (this.isMail) this.form.elements.enableAuthentication.addEventListener('change', () => this.showAccount());
  }

  async load() {
    this.render(await getJSON(`${this.kind.base}/list`));
  }

  render(servers) {
    if (!servers || servers.length === 0) {
      fill(this.body, el('tr', {}, el('td', { colspan: this.isMail ? 5 : 4, class: 'empty' }, this.kind.empty)));
      return;
    }
    fill(
      this.body,
      servers.map((server) =>
        el(
          'tr',
          {},
          this.kind.cells(server).map((cell, i) => el('td', { class: i === 1 ? 'num' : null }, cell)),
          el(
            'td',
            { class: 'actions' },
            el('button', { type: 'button', class: 'secondary', onclick: () => this.open(server) }, 'Edit'),
            ' ',
            el('button', { type: 'button', class: 'secondary', onclick: () => this.remove(server) }, 'Delete'),
          ),
        ),
      ),
    );
  }

  showAccount() {
    const account = $('.account', this.form);
    if (account) account.classList.toggle('hidden', !this.form.elements.enableAuthentication.checked);
  }

  // The form for server, or for a new one.
  open(server) {
    const f = this.form.elements;
    this.editing = server;
    this.form.reset();
    this.clearErrors();
    fill(this.result);
    fill($('.form-title', this.form), server ? `Change ${this.kind.noun} ${server.hostname}` : `New ${this.kind.noun}`);
    f.id.value = server ? server.id : '';
    f.hostname.value = server ? server.hostname : '';
    f.port.value = server ? server.port : this.kind.defaultPort;
    f.username.value = server ? server.username : '';
    f.password.value = '';
    const keep = server && (!this.isMail || server.username);
    f.password.placeholder = keep ? 'Unchanged' : '';
    if (this.isMail) {
      f.enableSSL.checked = server ? Number(server.enableSSL) === 1 : true;
      f.enableAuthentication.checked = Boolean(server && server.username);
      this.showAccount();
    }
    this.form.classList.remove('hidden');
    f.hostname.focus();
  }

  close() {
    this.form.classList.add('hidden');
    this.editing = null;
  }

  clearErrors() {
    for (const error of this.form.querySelectorAll('.field-error')) fill(error);
    for (const input of this.form.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
  }

  fieldError(name, text) {
    const error = this.form.querySelector(`.field-error[data-for="${name}"]`);
    if (error) fill(error, text);
    const input = this.form.elements[name];
    if (input) input.setAttribute('aria-invalid', 'true');
  }

  // The form's values as the servlet reads them.
  values() {
    const f = this.form.elements;
    const values = { hostname: f.hostname.value.trim(), port: f.port.value.trim() };
    if (f.id.value) values.id = f.id.value;
    const account = !this.isMail || f.enableAuthentication.checked;
    if (this.isMail) {
      values.enableSSL = f.enableSSL.checked ? 1 : 0;
      values.enableAuthentication = account ? 1 : 0;
    }
    if (account) {
      values.username = f.username.value.trim();
      values.password = f.password.value;
    }
    return values;
  }

  // The problems the server would refuse, by field; forTest asks for a
  // password even where the stored one would be kept, as it is not shown.
  problems(values, forTest) {
    const problems = [];
    if (!values.hostname) problems.push(['hostname', 'Give the host name or address of the server.']);
    const port = Number(values.port);
    if (!/^\d+$/.test(values.port) || port < 1 || port > 65535) problems.push(['port', 'Give a port from 1 to 65535.']);
    if ('username' in values) {
      if (!values.username) problems.push(['username', 'Give the account\'s user name.']);
      else if (!this.isMail && !/^[^@\s]+@[^@\s/]+(\/.*)?$/.test(values.username))
        problems.push(['username', 'Give the account\'s address, as name@chat.example.com.']);
      const keeps = !forTest && this.editing && (!this.isMail || this.editing.username);
      if (!values.password && !keeps)
        problems.push(['password', forTest && this.editing ? 'Type the password to test the server: the stored one is never shown.' : 'Give the account\'s password.']);
    }
    return problems;
  }

  checked(forTest) {
    this.clearErrors();
    const values = this.values();
    const problems = this.problems(values, forTest);
    for (const [name, text] of problems) this.fieldError(name, text);
    if (problems.length > 0) {
      this.form.elements[problems[0][0]].focus();
      return null;
    }
    return values;
  }

  refused(error) {
    const text = withoutName(error.message);
    const field = REFUSALS.find(([pattern]) => pattern.test(text));
    if (field) this.fieldError(field[1], text);
    else showMessage(message, text);
  }

  async save() {
    const values = this.checked(false);
    if (!values) return;
    const button = $('button[type="submit"]', this.form);
    button.disabled = true;
    showMessage(message, '');
    try {
      await post(`${this.kind.base}/${values.id ? 'update' : 'create'}`, values);
      this.close();
      showMessage(message, `The ${this.kind.noun} ${values.hostname} is saved.`, 'ok');
      await this.load();
    } catch (error) {
      this.refused(error);
    } finally {
      button.disabled = false;
    }
  }

  async test() {
    const values = this.checked(true);
    if (!values) return;
    delete values.id;
    const button = $('.test', this.form);
    button.disabled = true;
    fill(this.result, 'Testing the server…');
    try {
      const answer = await post(`${this.kind.base}/test`, values);
      const ok = answer && Number(answer.status) === 2;
      fill(this.result, ok ? led(2, 'The server works') : led(0, `The test failed: ${(answer && answer.description) || 'no answer'}`));
    } catch (error) {
      fill(this.result);
      this.refused(error);
    } finally {
      button.disabled = false;
    }
  }

  async remove(server) {
    if (!window.confirm(`Delete the ${this.kind.noun} ${server.hostname}? Alerts no longer go out through it.`)) return;
    showMessage(message, '');
    try {
      await post(`${this.kind.base}/delete`, { id: server.id });
      if (this.editing && String(this.editing.id) === String(server.id)) this.close();
      showMessage(message, `The ${this.kind.noun} ${server.hostname} is deleted.`, 'ok');
      await this.load();
    } catch (error) {
      showMessage(message, withoutName(error.message));
    }
  }
}

async function start() {
  const sections = [new ServerSection('mail', $('#mail')), new ServerSection('chat', $('#chat'))];
  let lists;
  try {
    lists = await Promise.all(sections.map((section) => getJSON(`${section.kind.base}/list`)));
    // Only an administrator gets the lists.
    document.body.dataset.admin = '1';
  } catch (error) {
    frame();
    if (showFinalRefusal(error, { 403: 'Only administrators see and change the mail and chat servers.' })) return;
    showMessage(message, withoutName(error.message));
    return;
  }
  frame();
  sections.forEach((section, i) => {
    section.render(lists[i]);
    section.section.classList.remove('hidden');
  });
}

start();
