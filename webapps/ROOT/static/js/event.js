// One event with its notes; adding a note and dismissing the event.

import { getJSON, post } from './api.js';
import { frame } from './layout.js';
import { showFinalRefusal } from './live.js';
import { $, dateTime, el, eventState, fill, pageParams, showMessage } from './ui.js';
import { localTimes } from './ui.js';

frame();

const MAX_NOTE = 10240;
// The server refuses the page for an id it does not take.
const id = pageParams().get('id') || '';

async function load() {
  if (!id) {
    showMessage($('#message'), 'No event was chosen: open one from the events list.');
    $('#note-form').classList.add('hidden');
    return;
  }
  try {
    const event = await getJSON('/reports/events/get', { id });
    fill($('#event-title'), `${event.host} · ${event.servicename}`);
    fill($('#event-state'), eventState(event.eventstate));
    const pairs = [
      ['Date', dateTime(event.date)],
      ['Host', el('a', { href: `/status/hosts/detail?id=${encodeURIComponent(event.hostid)}` }, event.host)],
      ['Service', event.servicename],
      ['Service type', event.servicetype],
      ['Event', localTimes(event.event)],
      ['Action', event.action],
      ['Message', localTimes(event.message)],
    ];
    fill($('#facts'), pairs.flatMap(([term, value]) => [el('dt', {}, term), el('dd', {}, value || '–')]));
    const notes = event.note || [];
    fill(
      $('#notes'),
      notes.length === 0
        ? el('li', { class: 'muted' }, 'No notes yet.')
        : notes.map((note) => el('li', {}, el('div', { class: 'who' }, note.uname || 'Unknown', ' · ', dateTime(note.date)), el('div', { class: 'text' }, note.message))),
    );
  } catch (error) {
    // An event that is gone, or on a host the user may not view, offers
    // nothing to note or dismiss.
    const gone = 'There is no event with this id that you may see.';
    if (!showFinalRefusal(error, { 403: gone, 404: gone }, { href: '/reports/events/', label: 'All events' }))
      showMessage($('#message'), `Could not load the event: ${error.message}`);
  }
}

$('#note-form').addEventListener('submit', async (submit) => {
  submit.preventDefault();
  const field = $('#notice');
  const text = field.value.trim();
  const error = !text ? 'Write a note first.' : text.length > MAX_NOTE ? `A note holds at most ${MAX_NOTE} characters.` : '';
  fill($('#notice-error'), error);
  field.setAttribute('aria-invalid', String(!!error));
  if (error) return;
  const button = submit.target.querySelector('button[type="submit"]');
  button.disabled = true;
  try {
    await post('/reports/events/notice', { id, notice: text });
    field.value = '';
    await load();
  } catch (refused) {
    fill($('#notice-error'), refused.message);
  } finally {
    button.disabled = false;
  }
});

$('#dismiss').addEventListener('click', async () => {
  try {
    await post('/reports/events/dismiss', { id });
    showMessage($('#message'), 'Dismissed: the event no longer shows in your list of active events.', 'ok');
  } catch (error) {
    showMessage($('#message'), `Could not dismiss the event: ${error.message}`);
  }
});

load();
