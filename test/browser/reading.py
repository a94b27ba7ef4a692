#!/usr/bin/python3
"""Reads the pages of a running Ostrane the way a person does, with the
browser and helpers of pages.py: what the numbers, times and charts say, and
how the pages answer the keyboard.

Scenarios:
  units   in the browser's time zone (--zone): a host's statistics and
          charts (--host, the host's id), a zoom into a chart and the
          read-out under the pointer, a host that stopped reporting
          (--silent, its id), a host that has not reported since the
          server started (--unreported, its id) and the uptime report of
          today, sorted
  keys    on a server without hosts or events: the skip link, Escape in
          the menus, the current section, a sort header after Enter, the
          empty events and uptime pages, a refused number of the message
          settings, the favicon and the contrast of the primary buttons in dark mode

The report goes to standard output, one "key: value" line each, as login.py
writes it, ending with page-errors. Exit status 0 when the scenario ran to
its end, 1 when the browser could not be driven (the reason on standard
error).
"""

import json
import sys
import time

from login import DriveError, click, open_page, report
from pages import (
    CHARTS_READY,
    LARGE,
    PHONE,
    page_arguments,
    report_list,
    replace_text,
    screenshot,
    sign_in,
    texts,
    viewport,
    wait_until,
    walk_pages,
)

KEYS = {
    "Enter": (13, "\r"),
    "Escape": (27, None),
    "Tab": (9, None),
}

# WCAG's contrast of the computed text and background colours of an element.
CONTRAST = """(selector => {
  const rgb = c => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
  const lum = ([r, g, b]) => {
    const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const style = getComputedStyle(document.querySelector(selector));
  const a = lum(rgb(style.color)), b = lum(rgb(style.backgroundColor));
  return Math.round((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) * 100) / 100;
})(%s)"""


def press(tools, key):
    code, text = KEYS[key]
    down = {"type": "keyDown", "key": key, "code": key, "windowsVirtualKeyCode": code}
    if text:
        down["text"] = text
    tools.call("Input.dispatchKeyEvent", **down)
    tools.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=key, windowsVirtualKeyCode=code)


def settle(tools, expression, seconds=30):
    """Waits until expression is truthy, at most seconds, which a busy
    server's answer may take; whether it became so. What the page then shows
    is reported either way, so that one page that falls short does not hide
    what the next ones show."""
    deadline = time.monotonic() + seconds
    while not tools.evaluate(expression):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def focus(tools, selector):
    tools.evaluate("document.querySelector(%s)?.focus()" % json.dumps(selector))


def focused(tools):
    """What has the keyboard: its tag, data-sort and text (the tag alone for
    the page's body)."""
    return tools.evaluate(
        "(e => !e || e === document.body ? 'BODY'"
        " : [e.tagName, e.dataset.sort, e.innerText.trim()].filter(Boolean).join(' '))"
        "(document.activeElement)"
    )


def click_if_there(tools, selector):
    if tools.evaluate("!!document.querySelector(%s)" % json.dumps(selector)):
        click(tools, selector)


def box_of(tools, element):
    """The box of the element that the expression gives, scrolled into view."""
    box = tools.evaluate(
        "(() => { const e = %s; if (!e) return null; e.scrollIntoView({block: 'center'});"
        " const r = e.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height}; })()"
        % element
    )
    if not box:
        raise DriveError("the page has no %s" % element)
    return box


def drag(tools, element, start, end):
    """Drags across the element from start to end (fractions of its width)."""
    box = box_of(tools, element)
    y = box["y"] + box["h"] / 2
    x0 = box["x"] + box["w"] * start
    x1 = box["x"] + box["w"] * end
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0, y=y)
    tools.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y, button="left", buttons=1, clickCount=1)
    steps = 8
    for i in range(1, steps + 1):
        x = x0 + (x1 - x0) * i / steps
        tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y, button="left", buttons=1)
        time.sleep(0.02)
    tools.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y, button="left", buttons=0, clickCount=1)


def three_shots(tools, args, url, name, ready):
    """Screenshots of a page in light, dark and at a phone's width."""
    screenshot(tools, args, name)
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    screenshot(tools, args, name + "-dark")
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "light"}])
    viewport(tools, PHONE)
    open_page(tools, url)
    wait_until(tools, ready, name + " on a phone")
    screenshot(tools, args, name + "-phone")
    viewport(tools, LARGE)


# The names of the statistics' types come late, as a busy server may send
# them: only once the page has read the host's status. Every statistic the
# services list shows is kept in window.statisticsSeen.
LATE_NAMES = """(() => {
  let statusRead;
  const read = new Promise((resolve) => (statusRead = resolve));
  const real = window.fetch;
  window.fetch = (url, options) => {
    const asked = String(url);
    if (asked.includes('/map/id/statisticstype')) return read.then(() => real(url, options));
    const answer = real(url, options);
    if (asked.includes('/status/hosts/get')) {
      const after = () => setTimeout(statusRead, 0);
      answer.then((response) => response.clone().text()).then(after, after);
    }
    return answer;
  };
  const seen = (window.statisticsSeen = new Set());
  new MutationObserver(() => {
    for (const item of document.querySelectorAll('#services .stats li')) seen.add(item.textContent.replace(/\\s+/g, ' ').trim());
  }).observe(document, { subtree: true, childList: true, characterData: true });
})()"""


def chart_titled(title):
    return (
        "[...document.querySelectorAll('#charts .chart-box')].find(b => b.querySelector('.title').textContent === %s)"
        % json.dumps(title)
    )


def units(tools, args):
    tools.call("Emulation.setTimezoneOverride", timezoneId=args.zone)
    sign_in(tools, args, args.user, args.password)
    report("zone", tools.evaluate("Intl.DateTimeFormat().resolvedOptions().timeZone"))
    host_url = "%s/status/hosts/detail?id=%s" % (args.url, args.host)
    charts_ready = CHARTS_READY
    open_page(tools, host_url)
    wait_until(tools, "document.querySelectorAll('#services .stats li').length > 0", "the statistics")
    wait_until(tools, charts_ready, "the charts")
    report_list("statistics", texts(tools, "#services .stats li"))
    report_list("facts", texts(tools, "#host-facts dd"))
    # The text of charts far from the view, which are left out of layout.
    report_list("titles", tools.evaluate("[...document.querySelectorAll('#charts .chart-box .title')].map(e => e.textContent)"))
    # A chart is drawn once it is in view.
    memory = "(%s).querySelector('.chart')" % chart_titled("process memory usage total")
    box_of(tools, memory)
    wait_until(tools, "!!(%s).querySelector('canvas')" % memory, "the memory chart")
    report(
        "memory-axis",
        " ".join(
            tools.evaluate(
                "[...(%s).querySelectorAll('.dygraph-axis-label-y')].map(e => e.innerText.trim())"
                % chart_titled("process memory usage total")
            )
        ),
    )
    # The read-out under the pointer, on the memory chart.
    box = box_of(tools, memory)
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=box["x"] + box["w"] * 0.6, y=box["y"] + box["h"] / 2)
    legend = "(%s).querySelector('.chart-legend').innerText" % chart_titled("process memory usage total")
    wait_until(tools, "/\\d{4}/.test(%s)" % legend, "the read-out")
    report("readout", tools.evaluate(legend))
    report("step-before", tools.evaluate("(%s).dataset.step" % memory))
    # A drag across a third of the hour asks for its minutes.
    drag(tools, memory, 0.55, 0.9)
    settle(tools, "(%s).dataset.step === '60000'" % memory)
    report("step-after", tools.evaluate("(%s).dataset.step" % memory))
    report("points-after", tools.evaluate("(%s).dataset.points" % memory))
    # The chart below it follows the zoom and reads out the same time.
    other = chart_titled("filesystem read bytes")
    box_of(tools, memory)
    wait_until(tools, "!!(%s).querySelector('canvas')" % other, "the chart below")
    x_axis = "[...(%s).querySelectorAll('.dygraph-axis-label-x')].map(e => e.innerText.trim()).join(' ')"
    report("zoom-axis", tools.evaluate(x_axis % chart_titled("process memory usage total")))
    report("follower-axis", tools.evaluate("(b => b ? %s : '')(%s)" % (x_axis % "b", other)))
    box = box_of(tools, memory)
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=box["x"] + box["w"] * 0.5, y=box["y"] + box["h"] / 2)
    wait_until(tools, "/\d{4}/.test(%s)" % legend, "the read-out after the zoom")
    report("readout-after", tools.evaluate(legend))
    report("follower-readout", tools.evaluate("(b => b ? b.querySelector('.chart-legend').innerText : '')(%s)" % other))
    # A report asked for before a later one fails after the later one drew:
    # the later one stays.
    tools.evaluate(
        "(real => { window.fetch = (url, options) => {"
        " if (String(url).includes('/reports/analytics/get') && !window.staleAsked) {"
        "  window.staleAsked = true;"
        "  return new Promise((resolve, reject) => setTimeout(() => {"
        "   window.staleFailed = true; reject(new TypeError('no answer')); }, 1500)); }"
        " return real(url, options); }; })(window.fetch)"
    )
    click(tools, "#ranges button[data-range='3']")
    click(tools, "#ranges button[data-range='2']")
    wait_until(tools, "window.staleFailed === true", "the stale report's failure")
    time.sleep(0.3)
    report("stale-charts", tools.evaluate("document.querySelectorAll('#charts .chart-box').length"))
    report("stale-error", tools.evaluate("document.querySelector('#charts .error-text')?.innerText || ''"))
    # On a phone the charts lie below the fold, drawn once scrolled to.
    charts_built = "!!document.querySelector('#charts .chart') && !document.querySelector('#charts[aria-busy]')"
    three_shots(tools, args, host_url, "units-host", charts_built)
    # A host that stopped reporting says when it last did, in this zone.
    open_page(tools, "%s/status/hosts/detail?id=%s" % (args.url, args.silent))
    wait_until(tools, "document.querySelectorAll('#host-facts dd').length > 0", "the silent host")
    report("silent-status", texts(tools, "#host-facts dd")[0])
    if args.unreported:
        late = tools.call("Page.addScriptToEvaluateOnNewDocument", source=LATE_NAMES)["identifier"]
        open_page(tools, "%s/status/hosts/detail?id=%s" % (args.url, args.unreported))
        tools.call("Page.removeScriptToEvaluateOnNewDocument", identifier=late)
        wait_until(tools, "document.querySelectorAll('#services .stats li').length > 0", "the unreported host's statistics")
        report_list("unreported-statistics", texts(tools, "#services .stats li"))
        report_list("unreported-statistics-seen", tools.evaluate("[...window.statisticsSeen]"))
        report_list("unreported-agent", texts(tools, "#agent-facts dd"))
        report("unreported-agent-uptime", tools.evaluate(
            "(dt => dt ? dt.nextElementSibling.innerText.trim() : '')"
            "([...document.querySelectorAll('#agent-facts dt')].find(t => t.innerText.trim() === 'Agent up for'))"))
        screenshot(tools, args, "units-unreported")
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-host]').length >= 3", "the hosts")
    report_list("hosts", texts(tools, "#list tbody tr[data-host]"))
    screenshot(tools, args, "units-hosts")
    # Today's uptime, from this zone's midnight, sorted by the keyboard.
    uptime_url = args.url + "/reports/uptime/"
    rows = "document.querySelectorAll('#uptime-table tbody tr').length >= 3"
    open_page(tools, uptime_url)
    wait_until(tools, rows, "the uptime report")
    report("uptime-from", tools.evaluate("document.querySelector('#totals time').getAttribute('datetime')"))
    report_list("uptime-rows", texts(tools, "#uptime-table tbody tr"))
    focus(tools, "#uptime-table th button[data-sort=name]")
    press(tools, "Enter")
    settle(tools, "!!document.querySelector('#uptime-table th[aria-sort=descending]')")
    report_list("uptime-by-name-desc", texts(tools, "#uptime-table tbody tr td:first-child"))
    report("uptime-focus", focused(tools))
    # The longest downtime first: a second click turns the order.
    for order in ("ascending", "descending"):
        click_if_there(tools, "#uptime-table th button[data-sort=downtime]")
        settle(tools, "!!document.querySelector('#uptime-table th[aria-sort=%s] button[data-sort=downtime]')" % order)
    report_list("uptime-by-downtime", texts(tools, "#uptime-table tbody tr td:first-child"))
    report_list("uptime-downtimes", texts(tools, "#uptime-table tbody tr td:nth-child(4)"))
    three_shots(tools, args, uptime_url + "?sort=downtime&dir=desc", "units-uptime", rows)


def keys(tools, args):
    sign_in(tools, args, args.user, args.password)
    events_url = args.url + "/reports/events/"
    open_page(tools, events_url)
    wait_until(tools, "!!document.querySelector('#list td.empty')", "the empty events list")
    report("events-empty", texts(tools, "#list td.empty")[0])
    # The first Tab reaches the skip link, which leads into the content.
    press(tools, "Tab")
    report("first-tab", focused(tools))
    if tools.evaluate("document.activeElement.classList.contains('skip-link')"):
        press(tools, "Enter")
    report("after-skip", tools.evaluate("document.activeElement.tagName + ' ' + document.activeElement.id"))
    report_list("current-events", texts(tools, ".nav [aria-current]"))
    # A sort header keeps the keyboard after Enter.
    focus(tools, "#list th:nth-child(3) button")
    press(tools, "Enter")
    wait_until(tools, "location.search.includes('sort=hostname')", "the host order")
    wait_until(tools, "!!document.querySelector('#list th[aria-sort=ascending]')", "the sorted head")
    report("sort-focus", focused(tools))
    # Escape closes an open menu, back on its button.
    for menu in ("Reports", "Admin"):
        summary = "[...document.querySelectorAll('.nav summary')].find(s => s.innerText.startsWith(%s))" % json.dumps(menu)
        tools.evaluate("(%s).focus()" % summary)
        press(tools, "Enter")
        wait_until(tools, "(%s).parentElement.open" % summary, "the %s menu" % menu)
        press(tools, "Escape")
        report("escape-" + menu.lower(), tools.evaluate("(%s).parentElement.open ? 'open' : 'closed'" % summary))
        report("escape-focus-" + menu.lower(), focused(tools))
    three_shots(tools, args, events_url, "keys-events", "!!document.querySelector('#list td.empty')")
    uptime_url = args.url + "/reports/uptime/"
    open_page(tools, uptime_url)
    wait_until(tools, "!!document.querySelector('#report .empty')", "the empty uptime report")
    report("uptime-text", texts(tools, "main")[0])
    three_shots(tools, args, uptime_url, "keys-uptime", "!!document.querySelector('#report .empty')")
    # The admin area marks its page and its menu.
    open_page(tools, args.url + "/admin/hosts/")
    wait_until(tools, "!!document.querySelector('.nav details')", "the navigation")
    report_list("current-hosts", tools.evaluate("[...document.querySelectorAll('.nav [aria-current]')].map(e => e.textContent.trim())"))
    # A number the server refuses is shown beside its field.
    messages_url = args.url + "/admin/alert/messages.html"
    ready = "!document.querySelector('#messages').classList.contains('hidden')"
    open_page(tools, messages_url)
    wait_until(tools, ready, "the message settings")
    replace_text(tools, "input[name=flushinterval]", "99999999999")
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#message').innerText.trim() !== ''", "the refusal")
    report("number-error", texts(tools, "#flushinterval-error")[0])
    report("number-invalid", tools.evaluate("document.querySelector('input[name=flushinterval]').getAttribute('aria-invalid')"))
    report("contrast-light", tools.evaluate(CONTRAST % json.dumps("#save")))
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    report("contrast-dark", tools.evaluate(CONTRAST % json.dumps("#save")))
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "light"}])
    three_shots(tools, args, messages_url, "keys-messages", ready)
    fetched = tools.call(
        "Runtime.evaluate",
        expression="fetch('/favicon.ico').then(r => r.arrayBuffer()"
        ".then(b => `${r.status} ${r.headers.get('content-type')} ${b.byteLength}`))",
        awaitPromise=True,
        returnByValue=True,
    )
    report("favicon", fetched["result"].get("value"))

SCENARIOS = {"units": units, "keys": keys}


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--zone", help="units: the browser's time zone")
    parser.add_argument("--host", help="units: the id of the host with statistics")
    parser.add_argument("--silent", help="units: the id of the host that stopped reporting")
    parser.add_argument("--unreported", help="units: the id of a host silent since the server started")
    args = parser.parse_args()
    return walk_pages(args, SCENARIOS[args.scenario])


if __name__ == "__main__":
    sys.exit(main())
