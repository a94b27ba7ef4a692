// What keeps a page honest about its age: relative times that move by
// themselves, the age of the last successful refresh counting up, the page
// marked stale after a failed refresh, and one clear state in place of a
// page that has nothing to show.

import { ApiError } from './api.js';
import { $, el, fill, showMessage, stopRefreshing, time } from './ui.js';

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
// of <main> and says why in message until the next success; a final
// refusal shows its state (showFinalRefusal with refusal's texts and back).
export class Freshness {
  constructor(updated, message, refusal = {}) {
    this.updated = updated;
    this.message = message;
    this.refusal = refusal;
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

  // Forgets the last success: what it showed has left the page, and the
  // head must not date what takes its place.
  forget() {
    this.last = null;
    this.stale = false;
    if (this.updated) {
      this.updated.removeAttribute('title');
      this.updated.classList.remove('stale-age');
    }
    this.draw();
  }

  // True when the failure is final: the page then shows its state instead
  // and asks nothing more.
  failed(error, what = 'Could not refresh') {
    if (showFinalRefusal(error, this.refusal.texts, this.refusal.back)) return true;
    this.stale = true;
    document.querySelector('main').classList.add('stale');
    const since = this.last === null ? '' : ` The page shows the data of ${new Date(this.last).toLocaleTimeString()}.`;
    showMessage(this.message, `${what}: ${reason(error)}.${since}`);
    this.draw();
    return false;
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

// The way back from a page with nothing to show.
export const DASHBOARD = { href: '/index.csp', label: 'Dashboard' };

// Replaces the content of the page with one state, heading ("Not allowed",
// "Not found", ...) and what it means, with a way back; the page asks the
// server nothing more.
export function showState(heading, text, back = DASHBOARD) {
  stopRefreshing();
  document.title = `${heading} · Ostrane`;
  const ways = [back, DASHBOARD].filter((way, i, all) => all.findIndex((one) => one.href === way.href) === i);
  fill(
    $('main'),
    el(
      'section',
      { class: 'panel page-state', role: 'alert' },
      el('h1', {}, heading),
      el('p', {}, text),
      el('p', { class: 'actions' }, ways.map((way, i) => el('a', { class: i === 0 ? 'button' : 'button secondary', href: way.href }, way.label))),
    ),
  );
}

// The states of the final refusals, by status: heading and what it means
// unless the page says it better.
const STATES = {
  400: ['This address is not valid', 'The address holds a value this page does not take. Open the page anew from the menu.'],
  403: ['Not allowed', 'You may not see what this address shows.'],
  404: ['Not found', 'What this address names does not exist, or no longer.'],
};

// The state a refused read of what the page shows stands for ("Not
// allowed", "Not found", "This address is not valid"); null for a failure
// that may pass.
export function refusedState(error) {
  return error instanceof ApiError && error.final ? STATES[error.status][0] : null;
}

// Shows the state of a final refusal of what the page shows, in place of the
// page: texts by status say what it means on this page, back where to go
// instead (a 400 leads to the page without its address's settings). False,
// showing nothing, for a failure that may pass.
export function showFinalRefusal(error, texts = {}, back = null) {
  const heading = refusedState(error);
  if (!heading) return false;
  const way = back || (error.status === 400 ? { href: location.pathname, label: 'Open this page anew' } : DASHBOARD);
  showState(heading, texts[error.status] || STATES[error.status][1], way);
  return true;
}
