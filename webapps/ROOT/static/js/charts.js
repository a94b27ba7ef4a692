// The statistics charts of one or more hosts from the analytics report: one
// chart per statistic of each service, grouped by host and service, all on
// one time axis that zooms and reads out together.

import { getJSON } from './api.js';
import { seriesRows, synchronize, timeChart } from './plot.js';
import { el, fill } from './ui.js';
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

let graphs = [];
let sync = null;
// What is drawn: the report's request, its step and span (ms), and each
// chart by its statistic's key; a zoom asks for finer data through it.
let shown = null;

function forget() {
  if (sync) sync.detach();
  sync = null;
  for (const graph of graphs) graph.destroy();
  graphs = [];
  shown = null;
}

// The server's names of the statistic types, asked for once.
let typeLabels = null;
function labels() {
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

// Draws the report that params ask for into box; the number of charts.
export async function drawReport(box, params, { showHost = true } = {}) {
  const [answer, names] = await Promise.all([getJSON('/reports/analytics/get', params), labels()]);
  const report = answer.records || {};
  forget();
  const groups = [];
  for (const host of report.hosts || []) {
    for (const service of host.services || []) {
      const statistics = (service.statistics || []).filter((statistic) => (statistic.data || []).length > 0);
      if (statistics.length === 0) continue;
      const charts = el('div', { class: 'charts' });
      const heading = showHost ? `${host.name} · ${service.name}` : service.name;
      groups.push(el('div', { class: 'chart-group', 'data-service': service.id }, el('h3', {}, heading), charts));
      const titles = distinct(statistics.map((statistic) => title(statistic, names)));
      statistics.forEach((statistic, index) => {
        const chart = el('div', { class: 'chart', 'data-points': statistic.data.length, 'data-step': report.step });
        const legend = el('div', { class: 'chart-legend' });
        charts.append(el('div', { class: 'chart-box' }, el('div', { class: 'title' }, titles[index]), chart, legend));
        statistic.box = chart;
        statistic.legend = legend;
        statistic.title = titles[index];
      });
      service.drawn = statistics;
    }
  }
  if (groups.length === 0) {
    fill(box, el('p', { class: 'empty' }, 'No statistics were stored in this time range.'));
    return 0;
  }
  fill(box, groups);
  const span = report.from && report.to ? [report.from, report.to] : undefined;
  const drawn = { params, step: report.step, span, charts: new Map(), asked: 0, fine: false };
  for (const host of report.hosts || []) {
    for (const service of host.services || []) {
      for (const statistic of service.drawn || []) {
        const rows = seriesRows(statistic.data);
        const graph = timeChart(statistic.box, rows, [statistic.title], {
          legend: statistic.legend,
          dateWindow: span,
          fill: true,
          format: formatter(statistic.type),
          zoomed: (from, to, reset) => refine(drawn, from, to, reset),
        });
        graphs.push(graph);
        drawn.charts.set(statisticKey(host, service, statistic), { graph, box: statistic.box, rows });
      }
    }
  }
  shown = drawn;
  sync = synchronize(graphs);
  return graphs.length;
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
      chart.graph.updateOptions({ file: chart.rows, dateWindow: whole ? drawn.span : [from, to] });
      chart.box.dataset.points = String(chart.rows.length);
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
        chart.graph.updateOptions({ file: seriesRows(statistic.data), dateWindow: [from, to] });
        chart.box.dataset.points = String(statistic.data.length);
        chart.box.dataset.step = String(report.step);
      }
    }
  }
}
