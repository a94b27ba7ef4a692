// Time series charts, drawn by the charting library that the server serves
// from /lib/dygraphs/ (loaded by the page as a classic script, which sets
// window.Dygraph). Charts zoom by dragging (double-click resets), read out
// the values under the pointer, and draw a week of minute data (about
// 10,000 points a series) without delay: points are drawn only when few.

import { dateText, nextTask } from './ui.js';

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
  return new Dygraph(box, rows, chartOptions(rows, labels, options));
}

// The library's options of a chart that timeChart draws.
function chartOptions(rows, labels, options) {
  const grid = colour('--line');
  return {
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
  };
}

// How long one slice of drawing may hold the page before it lets the
// user's input through, in ms.
export const SLICE = 12;
// A slice of a printout's copies, which the user waits for anyway.
const COPY_SLICE = 40;
// The most charts drawn at once: each holds canvases and the library's
// state, some megabytes, so a board gives back what it drew of the charts
// that leave the view and never holds more than this.
export const DRAWN_LIMIT = 120;
// A board of at most this many charts is drawn whole when the browser
// prints it; a larger one prints the charts drawn, and prepare() makes a
// printout of all.
const PRINTED_AT_ONCE = 30;

function sameWindow(a, b) {
  if (!a || !b) return !a && !b;
  return a[0] === b[0] && a[1] === b[1];
}

// The window that a chart shows: null for the whole of its data.
function windowOf(graph) {
  return graph.isZoomed('x') ? graph.xAxisRange() : null;
}

// Lets go of a chart drawn by the board: its canvases give back their
// pixels at once, not whenever their elements are collected.
function letGo(graph, box) {
  const canvases = [...box.querySelectorAll('canvas')];
  graph.destroy();
  for (const canvas of canvases) {
    canvas.width = 0;
    canvas.height = 0;
  }
}

// One image of a chart drawn in area: its canvases and its axis labels,
// which the library lays out as text beside them, drawn on flat (a canvas
// used for every chart in turn) and encoded. A data address: the browser
// encodes and loads it within the page, several times faster than a file
// of its own, which each image would ask for through the browser.
function flatten(area, flat) {
  const frame = area.getBoundingClientRect();
  const scale = devicePixelRatio || 1;
  const width = Math.round(frame.width * scale);
  const height = Math.round(frame.height * scale);
  if (flat.width !== width || flat.height !== height) {
    flat.width = width;
    flat.height = height;
  }
  const context = flat.getContext('2d');
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, width, height);
  for (const canvas of area.querySelectorAll('canvas')) {
    const r = canvas.getBoundingClientRect();
    if (canvas.width && canvas.height) {
      context.drawImage(canvas, (r.left - frame.left) * scale, (r.top - frame.top) * scale, r.width * scale, r.height * scale);
    }
  }
  context.scale(scale, scale);
  context.textBaseline = 'top';
  const text = document.createRange();
  for (const label of area.querySelectorAll('.dygraph-axis-label')) {
    if (!label.textContent) continue;
    text.selectNodeContents(label);
    const r = text.getBoundingClientRect();
    const style = getComputedStyle(label);
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    context.fillStyle = style.color;
    context.fillText(label.textContent, r.left - frame.left, r.top - frame.top);
  }
  return flat.toDataURL();
}

// A chart drawn into box by the board, resized by the board alone.
function boardChart(box, rows, labels, options) {
  const graph = timeChart(box, rows, labels, options);
  // The library resizes each chart in the window's resize event, all of
  // them in one task; the board does it a slice at a time.
  removeEventListener('resize', graph.resizeHandler_);
  return graph;
}

// Charts of one time axis that zoom and read out together, drawn only when
// they come near the view and a few at a time, so that a report of
// thousands of charts neither holds the page nor keeps a canvas for each:
// a chart that leaves the view gives back what it drew, and a resize of the
// window redraws the charts drawn a slice at a time. The view is watched
// for groups of charts, which are far fewer.
// span: the window ([from, to] in ms) the charts show until zoomed;
// printed(held, total): called when the browser prints a board too large
// to draw whole, with the number of charts the printout holds;
// measure(group): from a group laid out at the window's width, the height
// (px) of a group of n charts as a function of n, or null; fitting(busy):
// called when the board starts and ends fitting the groups to a new width.
export class ChartBoard {
  constructor(span, { printed, measure, fitting } = {}) {
    this.span = span || null;
    this.window = this.span;
    this.charts = [];
    this.groups = new Map();
    // Charts near the view, those of them to draw or bring up to date, and
    // those drawn.
    this.near = new Set();
    this.due = new Set();
    this.live = new Set();
    // Charts drawn that have left the view, given back a slice at a time:
    // a jump down the page takes dozens out of view at once.
    this.leaving = new Set();
    this.frame = 0;
    this.timer = 0;
    // Set while the board itself draws, whose redraws are not the user's.
    this.drawing = false;
    this.destroyed = false;
    // The still copies of every chart while a printout is made.
    this.copies = null;
    this.observer = new IntersectionObserver((seen) => this.seen(seen), { rootMargin: '50% 0px' });
    // The chart at the top of the view and how far below the view's top it
    // stands (px), as last scrolled to: a resize reflows the charts, a row
    // of two becoming two rows, and the browser keeps some other element in
    // place, so the board keeps this one.
    this.anchor = null;
    this.anchoring = 0;
    // The height of a group of n charts at the window's width, which a
    // group keeps while left out of layout.
    this.measure = measure || null;
    this.height = null;
    this.told = fitting || (() => {});
    // Counts the passes that fit the groups to a new width; set while one
    // runs, whose own changes move no anchor.
    this.fits = 0;
    this.fitting = false;
    this.scrolled = () => {
      if (this.anchoring || this.fitting) return;
      this.anchoring = requestAnimationFrame(() => {
        this.anchoring = 0;
        if (!this.fitting) this.anchor = this.top();
      });
    };
    addEventListener('scroll', this.scrolled, { passive: true });
    this.resized = () => {
      for (const chart of this.live) {
        chart.sized = false;
        this.update(chart);
      }
      this.hold();
      this.fit();
    };
    addEventListener('resize', this.resized);
    // Whether the copies are being made; while the browser prints, a
    // promise settled once it has.
    this.preparing = false;
    this.inPrint = null;
    // The browser prints at once what the page holds: a small board is
    // drawn whole, a large one prints the charts drawn and says so. So it
    // does while the page prepares its own printout, which waits until the
    // browser has printed; the page's own printout holds every chart.
    this.printing = () => {
      if (!this.inPrint) {
        let ended;
        this.inPrint = new Promise((resolve) => (ended = resolve));
        this.inPrint.end = ended;
      }
      if (this.copies && !this.preparing) return;
      if (this.charts.length <= PRINTED_AT_ONCE) {
        for (const group of this.groups.keys()) this.unfold(group);
        for (const chart of this.charts) if (chart.box.isConnected && this.stale(chart)) this.draw(chart);
      } else if (printed) {
        printed(this.live.size - this.leaving.size, this.charts.length);
      }
    };
    addEventListener('beforeprint', this.printing);
    this.afterPrinting = () => {
      this.inPrint?.end();
      this.inPrint = null;
    };
    addEventListener('afterprint', this.afterPrinting);
  }

  // A chart of points ([[ms, value|null], ...]) to draw into box, with
  // labels and options as timeChart takes them; its handle.
  add(box, points, labels, options = {}) {
    const chart = { box, points, labels, options, index: this.charts.length, group: null, graph: null, drawn: null, sized: false };
    this.charts.push(chart);
    return chart;
  }

  // Draws charts once element, which holds them, comes near the view;
  // until then element keeps about its height, measured on the first
  // element watched.
  watch(element, charts) {
    this.groups.set(element, charts);
    for (const chart of charts) chart.group = element;
    if (!this.height && this.measure) this.height = this.measure(element);
    if (this.height) element.style.containIntrinsicSize = `auto ${this.height(charts.length)}px`;
    this.observer.observe(element);
  }

  // Shows other points in a chart.
  replace(chart, points) {
    chart.points = points;
    this.update(chart);
  }

  // Stops drawing and lets go of every chart.
  destroy() {
    this.destroyed = true;
    this.observer.disconnect();
    cancelAnimationFrame(this.frame);
    cancelAnimationFrame(this.anchoring);
    clearTimeout(this.timer);
    removeEventListener('scroll', this.scrolled);
    removeEventListener('resize', this.resized);
    removeEventListener('beforeprint', this.printing);
    removeEventListener('afterprint', this.afterPrinting);
    this.afterPrinting();
    this.forgetCopies();
    for (const chart of this.live) letGo(chart.graph, chart.box);
    this.charts = [];
    this.groups.clear();
    this.near.clear();
    this.due.clear();
    this.live.clear();
    this.leaving.clear();
  }

  seen(entries) {
    let unfolded = false;
    for (const entry of entries) {
      const charts = this.groups.get(entry.target) || [];
      if (entry.isIntersecting) unfolded = this.unfold(entry.target) || unfolded;
      let shown = false;
      for (const chart of charts) {
        if (entry.isIntersecting) {
          this.leaving.delete(chart);
          this.near.add(chart);
          this.update(chart);
        } else if (this.charts.length > PRINTED_AT_ONCE) {
          // A board small enough to print whole keeps what it drew. Every
          // chart of the group leaves, not only the first found near.
          if (this.near.delete(chart)) shown = true;
          this.due.delete(chart);
          if (chart.graph) this.leaving.add(chart);
        }
      }
      if (shown) this.fold(entry.target, entry.boundingClientRect.height);
    }
    // A jump to groups folded finds no chart to keep until they unfold,
    // and no later scroll need follow to take one.
    if (unfolded && !this.anchor) this.scrolled();
    this.schedule();
  }

  // A group once shown keeps the browser's layout of each of its charts
  // while it is in the page, even out of view, which for thousands of
  // charts grows the tab by hundreds of megabytes: a group that leaves the
  // view keeps only its height until it comes near again.
  fold(group, height) {
    group.style.height = `${height}px`;
    group.classList.add('folded');
  }

  // Whether the group was folded.
  unfold(group) {
    if (!group.classList.contains('folded')) return false;
    group.classList.remove('folded');
    group.style.height = '';
    return true;
  }

  // The first chart at least half in the view, and how far below the
  // view's top its top is; null while the view's top is above the charts,
  // where nothing needs keeping, and while a group there is folded.
  top() {
    const groups = [...this.groups.keys()];
    // The first group that reaches below the view's top.
    let low = 0;
    let high = groups.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (groups[middle].getBoundingClientRect().bottom > 0) high = middle;
      else low = middle + 1;
    }
    if (low === groups.length || (low === 0 && groups[0].getBoundingClientRect().top > 0)) return null;
    for (const group of groups.slice(low, low + 2)) {
      // Its charts, out of layout, might be the first in view.
      if (group.classList.contains('folded')) return null;
      for (const chart of this.groups.get(group)) {
        const r = chart.box.getBoundingClientRect();
        if (r.height > 0 && r.top + r.bottom > 0) return { chart, offset: r.top };
      }
    }
    return null;
  }

  // Scrolls the chart that was at the top of the view back to where it
  // stood.
  hold() {
    const anchor = this.anchor;
    if (!anchor || !anchor.chart.box.isConnected) return;
    if (anchor.chart.group) this.unfold(anchor.chart.group);
    const by = anchor.chart.box.getBoundingClientRect().top - anchor.offset;
    if (Math.abs(by) >= 1) scrollBy(0, by);
  }

  // Gives each group out of view the height it has at the window's width,
  // a slice at a time, with the chart at the top of the view kept in
  // place: a group folded or never shown keeps the height it was measured
  // at, and a narrower window lays out fewer charts a row, so that the
  // page's length and the place of every group would be those of the old
  // width. A resize during the pass starts another.
  async fit() {
    const pass = ++this.fits;
    const near = [...this.near].find((chart) => chart.group && !chart.group.classList.contains('folded'));
    const height = near && this.measure ? this.measure(near.group) : null;
    if (!height) {
      // Nothing laid out to measure: the pass this one follows ends too.
      if (this.fitting) {
        this.fitting = false;
        this.told(false);
      }
      return;
    }
    this.height = height;
    if (!this.fitting) this.told(true);
    this.fitting = true;
    let end = performance.now() + SLICE;
    for (const [group, charts] of this.groups) {
      const px = height(charts.length);
      group.style.containIntrinsicSize = `auto ${px}px`;
      if (group.classList.contains('folded')) group.style.height = `${px}px`;
      if (performance.now() >= end) {
        this.hold();
        await nextTask();
        // A later resize has its own pass, which ends this one's state.
        if (pass !== this.fits || this.destroyed) return;
        end = performance.now() + SLICE;
      }
    }
    this.hold();
    this.fitting = false;
    this.told(false);
  }

  // Gives back what a chart drew; it is drawn anew when it comes near.
  release(chart) {
    if (!chart.graph) return;
    letGo(chart.graph, chart.box);
    chart.graph = null;
    chart.drawn = null;
    this.live.delete(chart);
    delete chart.box.dataset.drawn;
    if (chart.options.legend) chart.options.legend.replaceChildren();
  }

  stale(chart) {
    return !chart.graph || !chart.sized || chart.drawn !== chart.points || !sameWindow(windowOf(chart.graph), this.window);
  }

  update(chart) {
    if (!this.near.has(chart) || !this.stale(chart)) return;
    this.due.add(chart);
    this.schedule();
  }

  // Whether a due chart can be drawn: one not drawn yet only while fewer
  // than the limit are.
  drawable(chart) {
    return chart.graph || this.live.size < DRAWN_LIMIT;
  }

  // One slice a frame, after the frame is drawn: each frame then takes up
  // only the few canvases of one slice.
  schedule() {
    if (this.frame || this.timer || this.destroyed) return;
    let waiting = this.leaving.size > 0;
    for (const chart of this.due) {
      if (this.drawable(chart)) {
        waiting = true;
        break;
      }
    }
    if (!waiting) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.timer = setTimeout(() => this.slice(), 0);
    });
  }

  // The due charts, those nearest the middle of the view first.
  order() {
    const middle = innerHeight / 2;
    const distances = new Map();
    const away = (chart) => {
      if (!chart.group) return 0;
      if (!distances.has(chart.group)) {
        const r = chart.group.getBoundingClientRect();
        distances.set(chart.group, r.bottom < middle ? middle - r.bottom : r.top > middle ? r.top - middle : 0);
      }
      return distances.get(chart.group);
    };
    return [...this.due].sort((a, b) => away(a) - away(b) || a.index - b.index);
  }

  // Gives back what the charts that left the view drew, then draws the due
  // charts, until the slice is spent.
  slice() {
    this.timer = 0;
    const end = performance.now() + SLICE;
    for (const chart of this.leaving) {
      this.leaving.delete(chart);
      this.release(chart);
      if (performance.now() >= end) {
        this.schedule();
        return;
      }
    }
    for (const chart of this.order()) {
      if (!this.drawable(chart)) continue;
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
        chart.graph = boardChart(chart.box, seriesRows(chart.points), chart.labels, {
          ...chart.options,
          dateWindow: this.window || undefined,
          drawn: (graph) => this.moved(graph),
          highlighted: (graph, x) => this.highlighted(graph, x),
          unhighlighted: (graph) => this.unhighlighted(graph),
        });
        this.live.add(chart);
        chart.box.dataset.drawn = '';
      } else {
        // Unchanged in size, a chart is not drawn again by this.
        if (!chart.sized) chart.graph.resize();
        if (chart.drawn !== chart.points || !sameWindow(windowOf(chart.graph), this.window)) {
          const change = { dateWindow: this.window };
          if (chart.drawn !== chart.points) change.file = seriesRows(chart.points);
          chart.graph.updateOptions(change);
        }
      }
      chart.sized = true;
      chart.drawn = chart.points;
    } finally {
      this.drawing = false;
    }
  }

  // Makes a still copy of every chart after each chart's box, a slice at a
  // time: a printout holds thousands of charts, which could never all be
  // drawn at once. Each is drawn in turn on an area of the page out of
  // sight and flattened, with its axis labels, into one image on a canvas
  // kept for the whole printout; the image is kept encoded, decoded only
  // where printed. progress(done, total) follows each slice. True once
  // every chart is copied, false when signal stopped it or the board was
  // let go; the copies stay until forgetCopies().
  async prepare(progress, signal) {
    this.forgetCopies();
    const copies = [];
    this.copies = copies;
    // Stopped, the copies go at once.
    const stopped = () => {
      if (this.copies === copies) this.forgetCopies();
    };
    signal?.addEventListener('abort', stopped);
    const stage = document.createElement('div');
    stage.className = 'chart-stage';
    stage.setAttribute('aria-hidden', 'true');
    document.body.append(stage);
    const area = document.createElement('div');
    const legend = document.createElement('div');
    stage.append(area, legend);
    const flat = document.createElement('canvas');
    let graph = null;
    this.preparing = true;
    try {
      let done = 0;
      const total = this.charts.length;
      while (done < total) {
        const end = performance.now() + COPY_SLICE;
        do {
          graph = this.copy(this.charts[done++], area, legend, flat, copies, graph);
        } while (done < total && performance.now() < end);
        progress(done, total);
        await nextTask();
        while (this.inPrint) await this.inPrint;
        if (this.destroyed || this.copies !== copies || signal?.aborted) return false;
      }
      // Printed only once every image is there.
      for (const image of copies) {
        if (!image.complete) {
          await new Promise((loaded) => {
            image.addEventListener('load', loaded, { once: true });
            image.addEventListener('error', loaded, { once: true });
          });
        }
      }
      return !this.destroyed && this.copies === copies && !signal?.aborted;
    } finally {
      this.preparing = false;
      signal?.removeEventListener('abort', stopped);
      if (graph) letGo(graph, area);
      stage.remove();
      flat.width = 0;
      flat.height = 0;
    }
  }

  // Draws chart on area, flattens it on flat and puts the image after the
  // chart's box; the chart drawn on area, which the next copy draws anew
  // with its own data and options, sparing the library's set-up of each.
  copy(chart, area, legend, flat, copies, graph) {
    const rows = seriesRows(chart.points);
    const options = { ...chart.options, legend, zoomed: undefined, dateWindow: this.window || undefined };
    if (graph) graph.updateOptions({ file: rows, ...chartOptions(rows, chart.labels, options) });
    else graph = boardChart(area, rows, chart.labels, options);
    const image = document.createElement('img');
    image.className = 'chart-copy';
    image.alt = chart.labels.join(', ');
    image.src = flatten(area, flat);
    chart.box.after(image);
    copies.push(image);
    return graph;
  }

  // Lets go of the printout's copies.
  forgetCopies() {
    if (!this.copies) return;
    for (const image of this.copies) image.remove();
    this.copies = null;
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
