// One host's settings for the administrator: the form checks its fields
// before it posts and shows the server's refusal beside the field it names;
// the connection test posts the form's address and credentials; the agent
// is asked to run an action on the services chosen. The agent's password
// never comes from the server: an empty field keeps the stored one.

import { getJSON, post } from './api.js';
import { frame } from './layout.js';
import { showFinalRefusal } from './live.js';
import { $, dateTime, el, fill, led, pageParams, showMessage } from './ui.js';

frame();

// The server refuses the page for an id it does not take.
const id = pageParams().get('id') || '';
const form = $('#host-form');
const FIELDS = ['hostname', 'ipaddrout', 'portout', 'tavrouser', 'tavropassword', 'sslout', 'description', 'status', 'skew'];
const STATUS_WORDS = ['Active', 'Inactive', 'Ignored'];
let host = null;

function setError(name, text) {
  const box = $(`#${name}-error`);
  if (box) fill(box, text || '');
  const field = form.elements[name];
  if (field) field.setAttribute('aria-invalid', String(!!text));
}

function clearErrors() {
  for (const name of FIELDS) setError(name, '');
}

const whole = (text, low, high) => /^\d{1,6}$/.test(text) && Number(text) >= low && Number(text) <= high;

// The first wrong field and why, as the server would refuse it.
function check(values) {
  if (!values.hostname) return ['hostname', 'Give the host a name.'];
  if (values.hostname.length > 255) return ['hostname', 'At most 255 characters.'];
  if (values.description.length > 1024) return ['description', 'At most 1024 characters.'];
  if (values.ipaddrout.length > 255) return ['ipaddrout', 'At most 255 characters.'];
  if (values.ipaddrout && !values.portout) return ['portout', 'Give the port of the agent at that address.'];
  if (values.portout && !whole(values.portout, 1, 65535)) return ['portout', 'A port is a number from 1 to 65535.'];
  if (!values.tavrouser) return ['tavrouser', 'Give the user name the agent accepts.'];
  if (values.tavrouser.length > 255) return ['tavrouser', 'At most 255 characters.'];
  if (values.tavropassword.length > 255) return ['tavropassword', 'At most 255 characters.'];
  if (values.skew && !whole(values.skew, 1, 999999)) return ['skew', 'A whole number from 1 up, or empty for the default.'];
  return null;
}

function formValues() {
  const value = (name) => form.elements[name].value.trim();
  return {
    id,
    hostname: value('hostname'),
    keepname: form.elements.keepname.checked ? '1' : '0',
    status: value('status'),
    description: form.elements.description.value,
    ipaddrout: value('ipaddrout'),
    portout: value('portout'),
    sslout: value('sslout'),
    tavrouser: value('tavrouser'),
    tavropassword: form.elements.tavropassword.value,
    skew: value('skew'),
  };
}

// A refusal such as "ServletException: portout: require a value." goes
// beside its field; any other above the form.
function showRefusal(message) {
  const text = message.replace(/^\w+Exception: /, '');
  const named = /^(\w+): (.*)$/.exec(text);
  if (named && FIELDS.includes(named[1])) {
    setError(named[1], named[2]);
    form.elements[named[1]].focus();
  } else if (/^Outbound /.test(text)) {
    setError('ipaddrout', text);
    form.elements.ipaddrout.focus();
  } else {
    showMessage($('#message'), text);
  }
}

function show(loaded) {
  host = loaded;
  fill($('#host-title'), host.hostname || 'Edit host');
  const word = STATUS_WORDS[host.status] || 'Unknown';
  fill($('#host-state'), led(host.status === 0 ? 2 : 3, word));
  form.elements.hostname.value = host.hostname;
  form.elements.keepname.checked = host.keepname === 1;
  form.elements.status.value = String(host.status);
  form.elements.description.value = host.description;
  form.elements.ipaddrout.value = host.ipaddrout;
  form.elements.portout.value = host.portout > 0 ? String(host.portout) : '';
  form.elements.sslout.value = host.sslout === 0 || host.sslout === 1 ? String(host.sslout) : '';
  form.elements.tavrouser.value = host.tavrouser;
  form.elements.tavropassword.value = '';
  form.elements.skew.value = String(host.skew);
  form.elements.skew.placeholder = `default ${host.defaultskew}`;
  fill($('#inbound'), `The agent reports from ${host.ipaddrin || 'an unknown address'} and listens on port ${host.portin} ${host.sslin === 1 ? 'with' : 'without'} TLS.`);
  const facts = [
    ['Agent id', host.tavroid || '–'],
    ['Agent version', host.tavroversion || '–'],
    ['Poll interval', host.poll > 0 ? `${host.poll} s` : '–'],
    ['Last report', host.lastmodified > 0 ? dateTime(host.lastmodified) : 'never'],
  ];
  fill($('#facts'), facts.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value)]));
}

async function loadServices() {
  try {
    const answer = await getJSON('/status/hosts/get', { id, sort: 'name', dir: 'asc' });
    const services = (answer && answer.records && answer.records.host && answer.records.host.services) || [];
    fill(
      $('#services'),
      services.length === 0
        ? el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'The agent has reported no services yet.'))
        : services.map((service) =>
            el(
              'tr',
              {},
              el('td', {}, el('input', { type: 'checkbox', name: 'service', value: service.name, 'aria-label': `Choose ${service.name}` })),
              el('td', {}, service.name),
              el('td', {}, service.type),
              el('td', {}, led(service.led, service.status)),
            ),
          ),
    );
  } catch (error) {
    fill($('#action-error'), `Could not load the services: ${error.message}`);
  }
}

async function load() {
  if (!id) {
    showMessage($('#message'), 'No host was chosen: open one from the hosts list.');
    $('#editor').classList.add('hidden');
    return;
  }
  try {
    show(await getJSON('/admin/hosts/get', { id }));
  } catch (error) {
    if (showFinalRefusal(error, { 404: 'There is no host with this id: it may have been deleted.' }, { href: '/admin/hosts/', label: 'All hosts' })) return;
    showMessage($('#message'), error.message);
    $('#editor').classList.add('hidden');
    return;
  }
  await loadServices();
}

form.addEventListener('submit', async (submit) => {
  submit.preventDefault();
  clearErrors();
  showMessage($('#message'), '');
  const values = formValues();
  const wrong = check(values);
  if (wrong) {
    setError(...wrong);
    form.elements[wrong[0]].focus();
    return;
  }
  const button = $('#save');
  button.disabled = true;
  try {
    await post('/admin/hosts/update', values);
    // The password is stored: it leaves the form before the page says so.
    form.elements.tavropassword.value = '';
    showMessage($('#message'), 'Saved.', 'ok');
    show(await getJSON('/admin/hosts/get', { id }));
  } catch (refused) {
    showRefusal(refused.message);
  } finally {
    button.disabled = false;
  }
});

$('#test').addEventListener('click', async () => {
  if (!host) return;
  const values = formValues();
  const result = $('#test-result');
  const button = $('#test');
  const tls = values.sslout === '' ? host.sslin : Number(values.sslout);
  button.disabled = true;
  fill(result, 'Testing…');
  try {
    const answer = await post('/admin/hosts/test', {
      ipaddr: values.ipaddrout || host.ipaddrin,
      port: values.ipaddrout || values.portout ? values.portout : String(host.portin),
      ssl: tls === 1 ? '1' : '0',
      tavrouser: values.tavrouser,
      tavropassword: values.tavropassword,
    });
    const ok = answer && answer.status === 'green';
    fill(result, led(ok ? 2 : 0, ok ? 'Connected' : 'Failed'), ' ', (answer && answer.description) || '');
  } catch (refused) {
    fill(result, led(0, 'Failed'), ' ', refused.message);
  } finally {
    button.disabled = false;
  }
});

$('#delete').addEventListener('click', async () => {
  if (!host) return;
  if (!confirm(`Delete the host ${host.hostname} with its services, statistics and events? This cannot be undone.`)) return;
  try {
    await post('/admin/hosts/delete', { id });
    location.assign('/admin/hosts/');
  } catch (refused) {
    showMessage($('#message'), `Could not delete the host: ${refused.message}`);
  }
});

$('#action-form').addEventListener('submit', async (submit) => {
  submit.preventDefault();
  const chosen = [...submit.target.querySelectorAll('input[name="service"]:checked')].map((box) => box.value);
  const action = $('#action').value;
  if (chosen.length === 0) {
    fill($('#action-error'), 'Choose at least one service.');
    return;
  }
  fill($('#action-error'), '');
  const button = submit.target.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    await post('/admin/hosts/action', { id, action, service: chosen });
    showMessage($('#message'), `The agent was asked to ${action} ${chosen.join(', ')}.`, 'ok');
  } catch (refused) {
    fill($('#action-error'), refused.message.replace(/^\w+Exception: /, ''));
  } finally {
    button.disabled = false;
  }
});

load();
