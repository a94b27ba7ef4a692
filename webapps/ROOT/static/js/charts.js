// The statistics charts of one or more hosts from the analytics report: one
// chart per statistic of each service, grouped by host and service, all on
// one time axis that zooms and reads out together.

import { getJSON } from './api.js';
import { seriesRows, synchronize, timeChart } from './plot.js';
import { el, fill } from './ui.js';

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

function forget() {
  if (sync) sync.detach();
  sync = null;
  for (const graph of graphs) graph.destroy();
  graphs = [];
}

// Draws the report that params ask for into box; the number of charts.
export async function drawReport(box, params, { showHost = true } = {}) {
  const answer = await getJSON('/reports/analytics/get', params);
  const report = answer.records || {};
  forget();
  const groups = [];
  for (const host of report.hosts || []) {
    for (const service of host.services || []) {
      const statistics = (service.statistics || []).filter((statistic) => (statistic.data || []).length > 0);
      if (statistics.length === 0) continue;
      const charts = el('div', { class: 'charts' });
      const title = showHost ? `${host.name} · ${service.name}` : service.name;
      groups.push(el('div', { class: 'chart-group', 'data-service': service.id }, el('h3', {}, title), charts));
      for (const statistic of statistics) {
        const chart = el('div', { class: 'chart', 'data-points': statistic.data.length });
        const legend = el('div', { class: 'chart-legend' });
        charts.append(el('div', { class: 'chart-box' }, el('div', { class: 'title' }, statistic.label), chart, legend));
        statistic.box = chart;
        statistic.legend = legend;
      }
      service.drawn = statistics;
    }
  }
  if (groups.length === 0) {
    fill(box, el('p', { class: 'empty' }, 'No statistics were stored in this time range.'));
    return 0;
  }
  fill(box, groups);
  const span = report.from && report.to ? [report.from, report.to] : undefined;
  for (const host of report.hosts || []) {
    for (const service of host.services || []) {
      for (const statistic of service.drawn || []) {
        graphs.push(
          timeChart(statistic.box, seriesRows(statistic.data), [statistic.label], {
            legend: statistic.legend,
            dateWindow: span,
            fill: true,
          }),
        );
      }
    }
  }
  sync = synchronize(graphs);
  return graphs.length;
}
