// The settings of alert messages: the sender, the mail's content and how
// events are gathered into messages. The page is static; only an
// administrator can read the settings, and the admin menu follows from that.

import { getJSON, post } from './api.js';
import { frame } from './layout.js';
import { showFinalRefusal } from './live.js';
import { $, el, fill, refusedNumber, showMessage, size } from './ui.js';

const form = $('#messages');
// The server's own test of a sender address, unless it holds "$HOST".
const MAIL_ADDRESS = /^([^@ ]+@){1}([-a-zA-Z0-9]+(\.)?)+([a-zA-Z]{2,})?$/;

function show(settings) {
  const format = settings.format;
  form.elements.sendername.value = format.sendername;
  form.elements.senderaddress.value = format.senderaddress;
  form.elements.contenttype.value = String(format.contenttype);
  form.elements.flushinterval.value = settings.queue.flushinterval;
  form.elements.maxevents.value = format.maxevents;
  fill($('#maxsize'), size(format.maxsize));
  fill(
    $('#subjects'),
    el('dt', {}, 'One event'),
    el('dd', {}, format.subjectsingle || '–'),
    el('dt', {}, 'Several events'),
    el('dd', {}, format.subjectmulti || '–'),
  );
}

function problems() {
  const found = {};
  const address = form.elements.senderaddress.value.trim();
  if (!address) found.senderaddress = 'Enter the sender address.';
  else if (!address.toUpperCase().includes('$HOST') && !MAIL_ADDRESS.test(address)) found.senderaddress = 'Enter a mail address such as ostrane@$HOST.';
  for (const name of ['flushinterval', 'maxevents']) {
    if (!/^\d+$/.test(form.elements[name].value.trim())) found[name] = 'Enter a whole number, 0 or more.';
  }
  return found;
}

function markProblems(found) {
  for (const name of ['senderaddress', 'flushinterval', 'maxevents']) {
    fill($(`#${name}-error`), found[name] || '');
    form.elements[name].setAttribute('aria-invalid', String(!!found[name]));
  }
}

// The server names the field its refusal concerns in the message.
function fieldOf(message) {
  if (/sender address|email address/i.test(message)) return 'senderaddress';
  if (/flush interval/i.test(message)) return 'flushinterval';
  if (/events per message/i.test(message)) return 'maxevents';
  return null;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  showMessage($('#message'), '');
  const found = problems();
  markProblems(found);
  const first = Object.keys(found)[0];
  if (first) {
    form.elements[first].focus();
    return;
  }
  const button = $('#save');
  button.disabled = true;
  try {
    await post('/admin/alert/messages/update', {
      sendername: form.elements.sendername.value.trim(),
      senderaddress: form.elements.senderaddress.value.trim(),
      contenttype: form.elements.contenttype.value,
      flushinterval: form.elements.flushinterval.value.trim(),
      maxevents: form.elements.maxevents.value.trim(),
    });
    show(await getJSON('/admin/alert/messages/list'));
    showMessage($('#message'), 'The message settings are saved.', 'ok');
  } catch (refused) {
    const field = fieldOf(refused.message);
    const number = refusedNumber(form, refused.message);
    if (field) markProblems({ [field]: refused.message });
    else if (number) markProblems({ [number[0].name]: number[1] });
    showMessage($('#message'), `The message settings were not saved: ${refused.message}`);
  } finally {
    button.disabled = false;
  }
});

async function start() {
  let settings = null;
  try {
    settings = await getJSON('/admin/alert/messages/list');
    document.body.dataset.admin = '1';
  } catch (refused) {
    frame();
    if (showFinalRefusal(refused, { 403: 'Only administrators see and change the alert message settings.' })) return;
    showMessage($('#message'), `Could not read the message settings: ${refused.message}`);
    return;
  }
  frame();
  if (!settings) return;
  show(settings);
  form.classList.remove('hidden');
}

start();
