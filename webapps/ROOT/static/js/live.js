// What keeps a page honest about its age: relative times that move by
// themselves, the age of the last successful refresh counting up, the page
// marked stale after a failed refresh, and one clear state in place of a
// page that has nothing to show.

import { ApiError } from './api.js';
import { $, el, fill, showMessage, time } from './ui.js';

// Relative times are redrawn this often, whether or not the data changes.
const RELATIVE_PERIOD = 10000;
let ticking = null;

function redrawRelative() {
  for (const element of document.querySelectorAll('time[data-epoch]')) {
    const text = time(element.dataset.epoch).textContent;
    if (element.textContent !== text) element.textContent = text;
  }
}

// time(seconds), kept current while it stays on the page.
export function liveTime(seconds) {
  const element = time(seconds);
  if (element.tagName === 'TIME') element.dataset.epoch = String(seconds);
  if (ticking === null) ticking = setInterval(redrawRelative, RELATIVE_PERIOD);
  return element;
}

function age(seconds) {
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s ago`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min ago`;
}

// Why a refresh failed, as a person reads it: the server's refusal, or no
// answer at all.
export function reason(error) {
  if (error instanceof ApiError) return error.message;
  return 'the server cannot be reached';
}

// The freshness of a page that refreshes itself: updated (an element of the
// page head) counts up from the last success; a failure greys the content
// of <main> and says why in message until the next success.
export class Freshness {
  constructor(updated, message) {
    this.updated = updated;
    this.message = message;
    this.last = null;
    this.stale = false;
    setInterval(() => this.draw(), 1000);
  }

  ok() {
    this.last = Date.now();
    if (this.stale) {
      this.stale = false;
      document.querySelector('main').classList.remove('stale');
      showMessage(this.message, '');
    }
    this.draw();
  }

  failed(error, what = 'Could not refresh') {
    this.stale = true;
    document.querySelector('main').classList.add('stale');
    const since = this.last === null ? '' : ` The page shows the data of ${new Date(this.last).toLocaleTimeString()}.`;
    showMessage(this.message, `${what}: ${reason(error)}.${since}`);
    this.draw();
  }

  draw() {
    if (!this.updated) return;
    if (this.last === null) {
      fill(this.updated, this.stale ? 'Not updated yet' : '');
      return;
    }
    const seconds = Math.max(0, Math.floor((Date.now() - this.last) / 1000));
    const text = seconds < 2 ? 'Updated just now' : `Updated ${age(seconds)}`;
    if (this.updated.textContent !== text) fill(this.updated, text);
    this.updated.title = new Date(this.last).toLocaleString();
    this.updated.classList.toggle('stale-age', this.stale);
  }
}

// Replaces the content of the page with one state: heading ("Not allowed",
// "Not found") and what it means.
export function showState(heading, text) {
  document.title = `${heading} · Ostrane`;
  fill(
    $('main'),
    el(
      'section',
      { class: 'panel page-state', role: 'alert' },
      el('h1', {}, heading),
      el('p', {}, text),
      el('p', {}, el('a', { class: 'button', href: '/index.csp' }, 'Dashboard')),
    ),
  );
}

// The state a refused read of one object stands for: "Not allowed" or "Not
// found"; null for any other failure.
export function refusedState(error) {
  if (!(error instanceof ApiError)) return null;
  if (/Permission denied/i.test(error.message)) return 'Not allowed';
  if (/does ?n[o']t exist|not found/i.test(error.message)) return 'Not found';
  return null;
}
