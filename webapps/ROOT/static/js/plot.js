// Time series charts, drawn by the charting library that the server serves
// from /lib/dygraphs/ (loaded by the page as a classic script, which sets
// window.Dygraph). Charts zoom by dragging (double-click resets), read out
// the values under the pointer, and draw a week of minute data (about
// 10,000 points a series) without delay: points are drawn only when few.

import { dateText } from './ui.js';

function library() {
  if (!window.Dygraph) throw new Error('The charting library did not load');
  return window.Dygraph;
}

function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// A value as people read it: thousands and up with k, M, G, T; smaller
// values with at most two decimals.
function amount(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return '';
  const units = ['', 'k', 'M', 'G', 'T'];
  let scaled = number;
  let unit = 0;
  while (Math.abs(scaled) >= 1000 && unit < units.length - 1) {
    scaled /= 1000;
    unit++;
  }
  return `${Number(scaled.toFixed(2))}${units[unit]}`;
}

export const STATE_COLOURS = () => [colour('--red'), colour('--orange'), colour('--green')];

// rows: [[Date, value, ...], ...] sorted by time; labels: the series names.
// options: {stacked, step, colours, valueRange, legend (an element for the
// read-out), dateWindow ([from, to] in ms), fill, includeZero, points,
// format (a value to its text, on the axis and in the read-out), zoomed
// (called after a zoom with the window's from and to in ms, and whether
// it was reset to the whole)}.
export function timeChart(box, rows, labels, options = {}) {
  const Dygraph = library();
  const grid = colour('--line');

  const graph = new Dygraph(box, rows, {
    labels: ['Time', ...labels],
    colors: options.colours,
    stackedGraph: !!options.stacked,
    stepPlot: !!options.step,
    fillGraph: !!options.fill || !!options.stacked,
    fillAlpha: 0.35,
    connectSeparatedPoints: false,
    drawPoints: options.points !== undefined ? options.points : rows.length < 60,
    pointSize: 2,
    strokeWidth: 1.5,
    gridLineColor: grid,
    axisLineColor: grid,
    axisLabelFontSize: 12,
    includeZero: options.includeZero !== false,
    valueRange: options.valueRange,
    dateWindow: options.dateWindow,
    labelsDiv: options.legend,
    labelsSeparateLines: false,
    legend: 'always',
    highlightCircleSize: 3,
    animatedZooms: false,
    zoomCallback: options.zoomed
      ? function zoomed(from, to) {
          options.zoomed(from, to, !this.isZoomed('x'));
        }
      : undefined,
    axes: {
      x: { axisLabelWidth: 70, drawGrid: true, valueFormatter: (ms) => dateText(ms) },
      y: {
        axisLabelWidth: options.format ? 64 : 50,
        axisLabelFormatter: options.format || amount,
        valueFormatter: options.format || amount,
      },
    },
    digitsAfterDecimal: 2,
  });
  return graph;
}

// Charts that zoom and read out together on one time axis.
export function synchronize(graphs) {
  const Dygraph = library();
  if (graphs.length < 2 || typeof Dygraph.synchronize !== 'function') return null;
  return Dygraph.synchronize(graphs, { zoom: true, selection: true, range: false });
}

// Rows of a series given as [[ms, value|null], ...].
export function seriesRows(points) {
  const rows = new Array(points.length);
  for (let i = 0; i < points.length; i++) {
    const [when, value] = points[i];
    rows[i] = [new Date(when), value === null || value === undefined ? null : Number(value)];
  }
  return rows;
}

// The events summary's series (failed, changed, succeeded), one row per
// half-hour slot of its day, empty slots as 0, so that the stacked steps
// read as the counts of each slot.
export function summaryRows(summary) {
  const series = summary.events || [];
  const counts = new Map();
  series.forEach((one, index) => {
    for (const [slot, count] of one.data || []) {
      if (!counts.has(slot)) counts.set(slot, [0, 0, 0]);
      counts.get(slot)[index] = Number(count);
    }
  });
  const slot = 1800;
  const rows = [];
  for (let at = Math.floor(summary.datefrom / slot) * slot; at <= summary.dateto; at += slot) {
    rows.push([new Date(at * 1000), ...(counts.get(at) || [0, 0, 0])]);
  }
  const labels = series.length === 3 ? series.map((one) => one.label) : ['Failed', 'Changed', 'Succeeded'];
  let total = 0;
  for (const counted of counts.values()) total += counted[0] + counted[1] + counted[2];
  return { rows, labels, total, span: [summary.datefrom * 1000, summary.dateto * 1000] };
}
