#!/usr/bin/python3
"""Uses the analytics report of a running Ostrane the way a person does, with
the browser and helpers of pages.py: how soon the page answers while many
charts draw, and whether the report pages fit a phone.

Scenarios:
  group   the report of a host group (--group, its id) over the last hour:
          the processor time of the pages' longest task (traced), how long a
          click waits for the page once the first charts show and while the
          last ones, scrolled to, draw, and which charts are drawn
  phone   at a phone's width, the events list and the analytics report of
          a host (--host, its id): the host chosen and by how much each page
          is wider than the screen

The report goes to standard output, one "key: value" line each, as login.py
writes it, ending with page-errors. Exit status 0 when the scenario ran to
its end, 1 when the browser could not be driven (the reason on standard
error).
"""

import sys

from login import open_page, report
from pages import PHONE, page_arguments, painted, screenshot, sign_in, viewport, wait_until, walk_pages

# Set before any script of each page runs: for each click, how long it
# waited for the page (ms).
WATCH = """
window.clickDelays = [];
addEventListener('click', event => clickDelays.push(Math.round(performance.now() - event.timeStamp)), true);
"""

DRAWN = "document.querySelectorAll('#charts .chart canvas').length > 0"


def click_at(tools, box):
    """Clicks the middle of box; how long the click waited for the page (ms)."""
    before = tools.evaluate("clickDelays.length")
    for kind in ("mousePressed", "mouseReleased"):
        tools.call("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"], button="left", clickCount=1)
    wait_until(tools, "clickDelays.length > %d" % before, "the click")
    return tools.evaluate("clickDelays[clickDelays.length - 1]")


def middle(tools, element):
    """Where the middle of the element that the expression gives is on the screen."""
    return tools.evaluate("(r => ({x: r.left + r.width / 2, y: r.top + r.height / 2}))((%s).getBoundingClientRect())" % element)


def main_thread_tasks(tools):
    """Ends tracing; the wall and processor time (ms) of each task of the
    pages' main threads."""
    tools.call("Tracing.end")
    tools.wait_for("Tracing.tracingComplete", "the trace")
    events = [e for m in tools.events if m["method"] == "Tracing.dataCollected" for e in m["params"]["value"]]
    main = {(e["pid"], e["tid"]) for e in events if e.get("ph") == "M" and e.get("args", {}).get("name") == "CrRendererMain"}
    return [
        (round(e["dur"] / 1000), round(e.get("tdur", e["dur"]) / 1000))
        for e in events
        if e.get("ph") == "X" and e["name"] == "ThreadControllerImpl::RunTask" and (e["pid"], e["tid"]) in main
    ]


def group(tools, args):
    tools.call("Page.addScriptToEvaluateOnNewDocument", source=WATCH)
    sign_in(tools, args, args.user, args.password)
    # The processor time of each task: on a loaded machine a task also
    # waits for the processor, which is not the page's doing.
    tools.call("Tracing.start", categories="toplevel", transferMode="ReportEvents")
    open_page(tools, "%s/reports/analytics/?range=2&hostgroupid=%s" % (args.url, args.group))
    # A click once the report's first charts are there, while the rest
    # are built and drawn.
    wait_until(tools, "!!document.querySelector('#charts .chart-group')", "the first charts")
    report("click-delay", click_at(tools, middle(tools, "document.querySelector('main h1')")))
    wait_until(tools, DRAWN, "the first charts drawn")
    report("painted-first", painted(tools, "#charts .chart-group:first-child .chart"))
    wait_until(tools, "!document.querySelector('#charts[aria-busy]')", "every chart's box")
    report("shown", tools.evaluate("document.querySelector('#updated').innerText.split(' · ')[0]"))
    report("charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    screenshot(tools, args, "analytics-group")
    # The last charts, once scrolled to, are drawn; the page answers while
    # they are.
    last = "[...document.querySelectorAll('#charts .chart')].pop()"
    tools.evaluate("(%s).scrollIntoView({block: 'center'})" % last)
    report("scrolled-click-delay", click_at(tools, middle(tools, "(%s).parentElement.querySelector('.title')" % last)))
    wait_until(tools, "!!(%s).querySelector('canvas')" % last, "the last chart")
    tools.evaluate("(%s).classList.add('last-chart')" % last)
    report("painted-last", painted(tools, ".last-chart"))
    report("drawn", tools.evaluate("[...document.querySelectorAll('#charts .chart')].filter(c => c.querySelector('canvas')).length"))
    tasks = main_thread_tasks(tools)
    report("long-tasks", " ".join("%d/%d" % task for task in tasks if task[0] >= 50))
    report("longest-task-cpu", max((cpu for _, cpu in tasks), default=0))
    screenshot(tools, args, "analytics-group-end")


def phone(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, PHONE)
    # A phone widens its layout viewport, and innerWidth, to what the page
    # overflows to; the page is laid out for the screen's width.
    overflow = "Math.max(0, document.scrollingElement.scrollWidth - document.documentElement.clientWidth)"
    chosen = "document.querySelector('select[name=hostid]').selectedOptions[0].text"
    listed = "document.querySelector('select[name=hostid]').options.length > 2"
    open_page(tools, "%s/reports/events/?active=all&hostid=%s" % (args.url, args.host))
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events")
    wait_until(tools, "!!document.querySelector('#day-chart canvas')", "the events chart")
    wait_until(tools, listed, "the hosts to choose from")
    report("events-host", tools.evaluate(chosen))
    report("events-overflow", tools.evaluate(overflow))
    screenshot(tools, args, "phone-events")
    open_page(tools, "%s/reports/analytics/?range=2&hostid=%s" % (args.url, args.host))
    wait_until(tools, DRAWN, "the charts")
    wait_until(tools, listed, "the hosts to choose from")
    report("analytics-host", tools.evaluate(chosen))
    report("analytics-overflow", tools.evaluate(overflow))
    screenshot(tools, args, "phone-analytics")


SCENARIOS = {"group": group, "phone": phone}


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--group", help="group: the id of the host group")
    parser.add_argument("--host", help="phone: the id of the host")
    args = parser.parse_args()
    return walk_pages(args, SCENARIOS[args.scenario])


if __name__ == "__main__":
    sys.exit(main())
