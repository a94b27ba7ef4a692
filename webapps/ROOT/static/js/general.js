// The page about the running server: its facts come with the page; the
// notices are read from the API.

import { frame, loadNotices, noticeText } from './layout.js';
import { $, el, fill, led, showMessage, time } from './ui.js';

frame();

// The session time-out as people read it.
const timeout = $('#session-timeout');
if (timeout) {
  const seconds = Number(timeout.dataset.seconds);
  if (Number.isFinite(seconds) && seconds > 0) {
    const minutes = Math.round(seconds / 60);
    fill(timeout, minutes >= 1 ? `${minutes} min` : `${seconds} s`);
  } else if (seconds < 0) {
    fill(timeout, 'not set');
  }
}

loadNotices()
  .then((list) => {
    if (list.length === 0) {
      fill($('#notices'), el('li', { class: 'empty' }, 'No notices: nothing needs your attention.'));
      return;
    }
    fill(
      $('#notices'),
      list.map((notice) =>
        el('li', {}, led(notice.severity >= 2 ? 1 : 3, notice.severity >= 2 ? 'Warning' : 'Info'), ' ', time(notice.timestamp), ' ', noticeText(notice.message)),
      ),
    );
  })
  .catch((failed) => showMessage($('#message'), `Could not read the notices: ${failed.message}`));
