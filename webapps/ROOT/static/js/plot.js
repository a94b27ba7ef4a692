// Time series charts, drawn by the charting library that the server serves
// from /lib/dygraphs/ (loaded by the page as a classic script, which sets
// window.Dygraph). Charts zoom by dragging (double-click resets), read out
// the values under the pointer, and draw a week of minute data (about
// 10,000 points a series) without delay: points are drawn only when few.

function library() {
  if (!window.Dygraph) throw new Error('The charting library did not load');
  return window.Dygraph;
}

function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export const STATE_COLOURS = () => [colour('--red'), colour('--orange'), colour('--green')];

// rows: [[Date, value, ...], ...] sorted by time; labels: the series names.
// options: {title, stacked, step, colours, valueRange, legend (an element
// for the read-out), dateWindow ([from, to] in ms), fill}.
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
    drawPoints: rows.length < 60,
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
    labelsKMB: options.kmb !== false,
    highlightCircleSize: 3,
    animatedZooms: false,
    axes: {
      x: { axisLabelWidth: 70, drawGrid: true },
      y: { axisLabelWidth: 45 },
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
