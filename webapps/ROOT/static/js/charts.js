// The statistics charts of one or more hosts from the analytics report: one
// chart per statistic of each service, grouped by host and service, all on
// one time axis that zooms and reads out together.

import { getJSON } from './api.js';
import { ChartBoard, SLICE } from './plot.js';
import { el, fill, nextTask } from './ui.js';
import { distinct, formatter, statisticName } from './units.js';

// The time ranges offered, by the report's range codes.
export const RANGES = [
  { code: 1, label: 'Now' },
  { code: 2, label: 'Hour' },
  { code: 3, label: 'Day' },
  { code: 4, label: 'Week' },
  { code: 5, label: 'Month' },
  { code: 6, label: '3 months' },
  { code: 7, label: '6 months' },
  { code: 8, label: 'Year' },
  { code: 9, label: '3 years' },
];

// Buttons that choose one of ranges; chosen(code) is called on a click.
export function rangeButtons(box, ranges, current, chosen) {
  const buttons = ranges.map((range) =>
    el('button', { type: 'button', 'data-range': range.code, 'aria-pressed': String(range.code === current) }, range.label),
  );
  buttons.forEach((button) =>
    button.addEventListener('click', () => {
      for (const other of buttons) other.setAttribute('aria-pressed', String(other === button));
      chosen(Number(button.dataset.range));
    }),
  );
  fill(box, buttons);
}

// What is drawn: the report's request, its step and span (ms), its board
// and each chart by its statistic's key; a zoom asks for finer data
// through it.
let shown = null;
// Counts the reports asked for: one that another has followed stops.
let reports = 0;
// Aborts the request of the last report asked for.
let asking = null;

function forget() {
  if (shown) {
    shown.board.destroy();
    shown.box.classList.remove('printout');
  }
  shown = null;
}

// Drops the report shown or still asked for: the page shows no report now,
// and one that answers late must not take its place.
export function dropReport() {
  reports++;
  if (asking) asking.abort();
  asking = null;
  if (shown) shown.box.removeAttribute('aria-busy');
  forget();
}

// The server's names of the statistic types, asked for once by the page.
let typeLabels = null;
export function statisticLabels() {
  if (!typeLabels) {
    typeLabels = getJSON('/map/id/statisticstype')
      .then((answer) => answer.map.id.statisticstype || {})
      .catch(() => ({}));
  }
  return typeLabels;
}

function statisticKey(host, service, statistic) {
  return `${host.id}/${service.id}/${statistic.type}/${statistic.label}`;
}

// A statistic's chart title: its type's name, and the descriptor that the
// report gives in place of the type's label.
function title(statistic, names) {
  const own = names[statistic.type];
  if (statistic.label && own && statistic.label !== own) return statisticName(statistic.type, own, statistic.label);
  return statisticName(statistic.type, statistic.label);
}

// The box of a report is busy (aria-busy) while its charts' boxes are
// built or fitted to a new width of the window.
function busy(drawn, what, yes) {
  if (yes) drawn.busy.add(what);
  else drawn.busy.delete(what);
  if (shown !== drawn) return;
  if (drawn.busy.size > 0) drawn.box.setAttribute('aria-busy', 'true');
  else drawn.box.removeAttribute('aria-busy');
}

// The height of a group of n charts, from a group as laid out, so that the
// groups left out of layout keep about their place on the page.
function heights(group, charts) {
  const style = getComputedStyle(charts);
  const columns = Math.max(1, style.gridTemplateColumns.split(' ').length);
  const gap = parseFloat(style.rowGap) || 0;
  const box = charts.firstElementChild.offsetHeight;
  // A group off screen is already left out of layout, with the height
  // guessed for it: the heading's height is its charts' offset.
  const head = charts.getBoundingClientRect().top - group.getBoundingClientRect().top;
  return (n) => {
    const rows = Math.ceil(n / columns);
    return Math.round(head + rows * box + (rows - 1) * gap);
  };
}

// What a report without a chart says in its place: that it has no host
// (noHost, when the caller knows why), whether the hosts have statistics
// that stored nothing in the range, or none to chart at all.
function nothingCharted(hosts, noHost) {
  if (hosts.length === 0) return noHost || 'No host chosen is one you may view.';
  if (hosts.some((host) => (host.services || []).some((service) => (service.statistics || []).length > 0))) {
    return 'No statistics were stored in this time range.';
  }
  return hosts.length === 1 ? `${hosts[0].name} has no statistics to chart.` : 'The hosts chosen have no statistics to chart.';
}

// What a printout of a report too large to draw whole says it holds; more
// when the page offers to print every chart.
function printNote(held, total, printable) {
  const holds = `This printout holds the ${held} charts drawn near the view, of ${total}.`;
  return printable ? `${holds} Print, at the top of the page, prints every chart.` : holds;
}

// Draws the report that params ask for into box; the number of charts, or
// null when a later report took over meanwhile. The charts are built as
// empty boxes a slice at a time, and each is drawn once it comes near the
// view. printable: the page prints every chart through printReport().
// noHost: what the page says when the report has no host.
export async function drawReport(box, params, { showHost = true, printable = false, noHost = null } = {}) {
  const report = ++reports;
  if (asking) asking.abort();
  asking = new AbortController();
  let answer, names;
  try {
    [answer, names] = await Promise.all([getJSON('/reports/analytics/get', params, asking.signal), statisticLabels()]);
  } catch (error) {
    // A report that another followed fails quietly: the later one shows.
    if (report !== reports) return null;
    throw error;
  }
  if (report !== reports) return null;
  const records = answer.records || {};
  forget();
  let count = 0;
  for (const host of records.hosts || [])
    for (const service of host.services || [])
      for (const statistic of service.statistics || []) if ((statistic.data || []).length > 0) count++;
  if (count === 0) {
    box.removeAttribute('aria-busy');
    fill(box, el('p', { class: 'empty' }, nothingCharted(records.hosts || [], noHost)));
    return 0;
  }
  const span = records.from && records.to ? [records.from, records.to] : undefined;
  const note = el('p', { class: 'print-note' });
  const board = new ChartBoard(span, {
    printed: (held, total) => fill(note, printNote(held, total, printable)),
    measure: (group) => heights(group, group.querySelector(':scope > .charts')),
    fitting: (yes) => busy(drawn, 'fitting', yes),
  });
  const drawn = { params, box, step: records.step, span, board, charts: new Map(), asked: 0, fine: false, busy: new Set() };
  shown = drawn;
  // Busy until every chart's box is there.
  fill(box);
  busy(drawn, 'building', true);
  let end = performance.now() + SLICE;
  for (const host of records.hosts || []) {
    for (const service of host.services || []) {
      const statistics = (service.statistics || []).filter((statistic) => (statistic.data || []).length > 0);
      if (statistics.length === 0) continue;
      const charts = el('div', { class: 'charts' });
      const heading = showHost ? `${host.name} · ${service.name}` : service.name;
      const group = el('div', { class: 'chart-group', 'data-service': service.id }, el('h3', {}, heading), charts);
      box.append(group);
      const titles = distinct(statistics.map((statistic) => title(statistic, names)));
      const entries = statistics.map((statistic, index) => {
        const chart = el('div', { class: 'chart', 'data-points': statistic.data.length, 'data-step': records.step });
        const legend = el('div', { class: 'chart-legend' });
        charts.append(el('div', { class: 'chart-box' }, el('div', { class: 'title' }, titles[index]), chart, legend));
        const entry = drawn.board.add(chart, statistic.data, [titles[index]], {
          legend,
          fill: true,
          format: formatter(statistic.type),
          zoomed: (from, to, reset) => refine(drawn, from, to, reset),
        });
        drawn.charts.set(statisticKey(host, service, statistic), { entry, box: chart, points: statistic.data });
        return entry;
      });
      drawn.board.watch(group, entries);
      if (performance.now() >= end) {
        await nextTask();
        if (report !== reports) {
          box.removeAttribute('aria-busy');
          return null;
        }
        end = performance.now() + SLICE;
      }
    }
  }
  // Last, so that the groups stay the box's first children; a printout
  // shows it first.
  box.append(note);
  busy(drawn, 'building', false);
  return count;
}

// Prints every chart of the report shown: each is copied as a still image
// a slice at a time (progress(done, total) after each), then the browser
// prints, and once it has the copies are let go. True when it printed,
// false when signal stopped it or another report took over.
export async function printReport(progress, signal) {
  const drawn = shown;
  if (!drawn) return false;
  if (!(await drawn.board.prepare(progress, signal)) || shown !== drawn) {
    drawn.board.forgetCopies();
    return false;
  }
  drawn.box.classList.add('printout');
  const printed = () => {
    removeEventListener('afterprint', printed);
    drawn.box.classList.remove('printout');
    drawn.board.forgetCopies();
  };
  addEventListener('afterprint', printed);
  print();
  return true;
}

// After a zoom: a window too narrow for the report's resolution is asked
// for again as a range of its own, which the server answers at the finest
// level it keeps for it; zooming back out shows the report's own data.
async function refine(drawn, from, to, reset) {
  if (shown !== drawn) return;
  const asked = ++drawn.asked;
  const whole = reset || !drawn.span;
  if (whole || (to - from) / 100 >= drawn.step) {
    if (!drawn.fine) return;
    drawn.fine = false;
    for (const chart of drawn.charts.values()) {
      drawn.board.replace(chart.entry, chart.points);
      chart.box.dataset.points = String(chart.points.length);
      chart.box.dataset.step = String(drawn.step);
    }
    return;
  }
  // Under 100 seconds the server has only the live values: ask for more.
  const middle = (from + to) / 2000;
  const half = Math.max((to - from) / 2000, 60);
  const query = { ...drawn.params, range: '11', timefrom: String(Math.floor(middle - half)), timeto: String(Math.ceil(middle + half)) };
  let report;
  try {
    report = (await getJSON('/reports/analytics/get', query)).records || {};
  } catch (error) {
    return;
  }
  // A later zoom, or another report, has taken over meanwhile.
  if (shown !== drawn || asked !== drawn.asked || !(report.step > 0 && report.step < drawn.step)) return;
  drawn.fine = true;
  for (const host of report.hosts || []) {
    for (const service of host.services || []) {
      for (const statistic of service.statistics || []) {
        const chart = drawn.charts.get(statisticKey(host, service, statistic));
        if (!chart || !(statistic.data || []).length) continue;
        drawn.board.replace(chart.entry, statistic.data);
        chart.box.dataset.points = String(statistic.data.length);
        chart.box.dataset.step = String(report.step);
      }
    }
  }
}
