// Statistics as people read them: each statistic type (the server's type
// numbers, 0..79) with the unit its raw values are in, shown as sizes,
// durations and rates; and names that tell apart the types whose labels are
// alike (the filesystem's bytes and operations).

import { dateTime, size } from './ui.js';

// A duration in seconds as its two largest units: "28d 21h", "3h 20m", "42s".
export function duration(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value) || value < 0) return '–';
  if (value < 60) return `${Number(value.toFixed(value < 10 ? 1 : 0))}s`;
  const parts = [
    ['d', 86400],
    ['h', 3600],
    ['m', 60],
    ['s', 1],
  ];
  let rest = Math.round(value);
  const shown = [];
  for (const [unit, width] of parts) {
    const count = Math.floor(rest / width);
    rest -= count * width;
    if (count > 0 || shown.length > 0) shown.push(`${count}${unit}`);
    if (shown.length === 2) break;
  }
  return shown.join(' ');
}

// A small duration in seconds in milliseconds, or seconds once larger.
function shortTime(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value) || value < 0) return '–';
  if (value < 1) return `${Number((value * 1000).toFixed(value < 0.01 ? 2 : 1))} ms`;
  return `${Number(value.toFixed(2))} s`;
}

// A count with k, M, G for thousands and up, at most two decimals.
function count(value) {
  let scaled = Number(value);
  if (!Number.isFinite(scaled)) return '–';
  const units = ['', 'k', 'M', 'G', 'T'];
  let unit = 0;
  while (Math.abs(scaled) >= 1000 && unit < units.length - 1) {
    scaled /= 1000;
    unit++;
  }
  return `${Number(scaled.toFixed(2))}${units[unit]}`;
}

const UNITS = {
  plain: count,
  percent: (value) => `${Number(Number(value).toFixed(1))} %`,
  bytes: (value) => size(value),
  kib: (value) => size(Number(value) * 1024),
  mib: (value) => size(Number(value) * 1024 * 1024),
  byteRate: (value) => `${size(value)}/s`,
  bitRate: (value) => `${count(value)}bit/s`,
  rate: (value) => `${count(value)}/s`,
  seconds: duration,
  response: shortTime,
  ms: (value) => shortTime(Number(value) / 1000),
  days: (value) => `${count(value)} d`,
  // Identifiers and bit sets, which no prefix makes easier to read.
  whole: (value) => String(Math.trunc(Number(value))),
};

// The unit of each type's values, by type number; the rest are plain.
const TYPE_UNITS = {
  1: 'percent', 2: 'percent', 3: 'percent', 4: 'percent', 5: 'kib', 6: 'percent', 7: 'kib',
  8: 'percent', 9: 'percent', 10: 'percent', 11: 'percent', 12: 'kib', 13: 'kib',
  15: 'response', 16: 'response', 17: 'response', 18: 'percent', 19: 'mib', 20: 'mib', 21: 'percent',
  25: 'whole', 26: 'whole', 27: 'whole', 28: 'whole', 29: 'bytes', 30: 'whole', 31: 'whole',
  34: 'seconds', 37: 'bitRate',
  39: 'byteRate', 40: 'bytes', 41: 'rate', 43: 'rate', 45: 'byteRate', 46: 'bytes', 47: 'rate', 49: 'rate',
  51: 'seconds',
  54: 'byteRate', 55: 'bytes', 56: 'rate', 58: 'byteRate', 59: 'bytes', 60: 'rate',
  62: 'ms', 63: 'ms', 64: 'ms', 65: 'ms', 66: 'ms',
  67: 'byteRate', 68: 'bytes', 69: 'rate', 71: 'byteRate', 72: 'bytes', 73: 'rate',
  75: 'days',
};

// Epoch seconds, shown as a date in the browser's zone.
const TIMESTAMPS = new Set([33, 76, 77, 78]);

// Texts the agent's service logs when they change (the host's address):
// when the value was taken tells since when it holds.
const CHANGES = new Set([79]);

// Names of the types whose server labels are alike or carry a unit that
// the shown value no longer has.
const NAMES = {
  5: 'memory usage',
  7: 'swap usage',
  12: 'process memory usage',
  13: 'process memory usage total',
  19: 'space usage',
  20: 'space total',
  29: 'size',
  54: 'filesystem read bytes',
  55: 'filesystem read bytes total',
  56: 'filesystem read operations',
  57: 'filesystem read operations total',
  58: 'filesystem write bytes',
  59: 'filesystem write bytes total',
  60: 'filesystem write operations',
  61: 'filesystem write operations total',
};

// The formatter of a type's values: a function of a number to a text.
export function formatter(type) {
  return UNITS[TYPE_UNITS[type]] || count;
}

// A statistic's value as shown: a text, or a <time> for a timestamp.
export function statisticValue(type, value) {
  if (value === null || value === undefined || value === '') return '–';
  const number = Number(value);
  if (!Number.isFinite(number)) return String(value);
  if (TIMESTAMPS.has(Number(type))) return number > 0 ? dateTime(number) : '–';
  return formatter(Number(type))(number);
}

// Since when a statistic's value holds, for a logged change whose time is
// known; else null (no time is made up).
export function statisticSince(type, time) {
  const seconds = Number(time);
  if (!CHANGES.has(Number(type)) || !Number.isFinite(seconds) || seconds <= 0) return null;
  return dateTime(seconds);
}

// The name of a statistic: its type's name (label is the server's name of
// the type), and its descriptor when it has one.
export function statisticName(type, label, descriptor) {
  const name = NAMES[type] || label || `statistic ${type}`;
  return descriptor ? `${name} · ${descriptor}` : name;
}

// Titles for a list of charts, none alike: a title that would repeat gets
// its number among the alike ones.
export function distinct(titles) {
  const seen = new Map();
  for (const title of titles) seen.set(title, (seen.get(title) || 0) + 1);
  const counted = new Map();
  return titles.map((title) => {
    if (seen.get(title) === 1) return title;
    const n = (counted.get(title) || 0) + 1;
    counted.set(title, n);
    return `${title} (${n})`;
  });
}
