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
// it was reset to the whole), drawn (called after each draw but the first
// with the chart), highlighted (called with the time under the pointer)
// and unhighlighted}.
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
    // The library calls these whenever the option is there, also when it
    // holds nothing.
    ...(options.drawn && {
      drawCallback: (graph, initial) => {
        if (!initial) options.drawn(graph);
      },
    }),
    ...(options.highlighted && {
      highlightCallback(event, x) {
        options.highlighted(this, x);
      },
    }),
    ...(options.unhighlighted && {
      unhighlightCallback() {
        options.unhighlighted(this);
      },
    }),
  });
  return graph;
}

// How long one slice of drawing may hold the page before it lets the
// user's input through, in ms.
export const SLICE = 12;

function sameWindow(a, b) {
  if (!a || !b) return !a && !b;
  return a[0] === b[0] && a[1] === b[1];
}

// The window that a chart shows: null for the whole of its data.
function windowOf(graph) {
  return graph.isZoomed('x') ? graph.xAxisRange() : null;
}

// Charts of one time axis that zoom and read out together, drawn only when
// they come near the view and a few at a time, so that a report of
// thousands of charts neither holds the page nor keeps a canvas for each.
// The view is watched for groups of charts, which are far fewer.
// span: the window ([from, to] in ms) the charts show until zoomed.
export class ChartBoard {
  constructor(span) {
    this.span = span || null;
    this.window = this.span;
    this.charts = [];
    this.groups = new Map();
    // Charts near the view, and those of them to draw or bring up to date.
    this.near = new Set();
    this.due = new Set();
    this.frame = 0;
    this.timer = 0;
    // Set while the board itself draws, whose redraws are not the user's.
    this.drawing = false;
    this.observer = new IntersectionObserver((seen) => this.seen(seen), { rootMargin: '50% 0px' });
    // A printout holds every chart; printing waits for them anyway.
    this.printing = () => {
      for (const chart of this.charts) if (chart.box.isConnected && this.stale(chart)) this.draw(chart);
    };
    addEventListener('beforeprint', this.printing);
  }

  // A chart of points ([[ms, value|null], ...]) to draw into box, with
  // labels and options as timeChart takes them; its handle.
  add(box, points, labels, options = {}) {
    const chart = { box, points, labels, options, index: this.charts.length, graph: null, drawn: null };
    this.charts.push(chart);
    return chart;
  }

  // Draws charts once element, which holds them, comes near the view.
  watch(element, charts) {
    this.groups.set(element, charts);
    this.observer.observe(element);
  }

  // Shows other points in a chart.
  replace(chart, points) {
    chart.points = points;
    this.update(chart);
  }

  // Stops drawing and lets go of every chart.
  destroy() {
    this.observer.disconnect();
    cancelAnimationFrame(this.frame);
    clearTimeout(this.timer);
    removeEventListener('beforeprint', this.printing);
    for (const chart of this.charts) if (chart.graph) chart.graph.destroy();
    this.charts = [];
    this.groups.clear();
    this.near.clear();
    this.due.clear();
  }

  seen(entries) {
    for (const entry of entries) {
      for (const chart of this.groups.get(entry.target) || []) {
        if (entry.isIntersecting) {
          this.near.add(chart);
          this.update(chart);
        } else {
          this.near.delete(chart);
          this.due.delete(chart);
        }
      }
    }
  }

  stale(chart) {
    return !chart.graph || chart.drawn !== chart.points || !sameWindow(windowOf(chart.graph), this.window);
  }

  update(chart) {
    if (!this.near.has(chart) || !this.stale(chart)) return;
    this.due.add(chart);
    this.schedule();
  }

  // One slice a frame, after the frame is drawn: each frame then takes up
  // only the few canvases of one slice.
  schedule() {
    if (this.frame || this.timer || !this.due.size) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.timer = setTimeout(() => this.slice(), 0);
    });
  }

  // Draws the due charts in the page's order until the slice is spent.
  slice() {
    this.timer = 0;
    const end = performance.now() + SLICE;
    const order = [...this.due].sort((a, b) => a.index - b.index);
    for (const chart of order) {
      this.due.delete(chart);
      if (chart.box.isConnected) this.draw(chart);
      if (performance.now() >= end) break;
    }
    this.schedule();
  }

  draw(chart) {
    this.drawing = true;
    try {
      if (!chart.graph) {
        chart.graph = timeChart(chart.box, seriesRows(chart.points), chart.labels, {
          ...chart.options,
          dateWindow: this.window || undefined,
          drawn: (graph) => this.moved(graph),
          highlighted: (graph, x) => this.highlighted(graph, x),
          unhighlighted: (graph) => this.unhighlighted(graph),
        });
      } else {
        const change = { dateWindow: this.window };
        if (chart.drawn !== chart.points) change.file = seriesRows(chart.points);
        chart.graph.updateOptions(change);
      }
      chart.drawn = chart.points;
    } finally {
      this.drawing = false;
    }
  }

  // A chart was zoomed or panned: the others follow, those near the view
  // at once and the rest once they come near it.
  moved(graph) {
    if (this.drawing) return;
    const shown = windowOf(graph) || this.span;
    if (sameWindow(shown, this.window)) return;
    this.window = shown;
    for (const chart of this.near) this.update(chart);
  }

  highlighted(graph, x) {
    for (const chart of this.near) {
      if (!chart.graph || chart.graph === graph) continue;
      const row = chart.graph.getRowForX(x);
      if (row !== null) chart.graph.setSelection(row);
    }
  }

  unhighlighted(graph) {
    for (const chart of this.near) if (chart.graph && chart.graph !== graph) chart.graph.clearSelection();
  }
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
