#!/usr/bin/python3
"""Uses the analytics report of a running Ostrane the way a person does, with
the browser and helpers of pages.py: how soon the page answers while many
charts draw, and whether the report pages fit a phone.

Scenarios:
  group   the report of a host group (--group, its id) over the last hour:
          the processor time of the pages' longest task (traced), how long a
          click waits for the page once the first charts show and while the
          last ones, scrolled to, draw, and which charts are drawn
  printout  the report of a host group (--group) printed whole with the
          page's Print, as a benchmark does: how long preparing and printing
          took and the tab's memory meanwhile
  whole   the report of a host group (--group) read from top to bottom,
          resized, jumped back to halfway and a quarter down and resized
          there, and printed by the browser and by the page's Print: the
          tab's resident memory at its peak while scrolled through and while
          the printout is prepared (the tab's renderer, from /proc), the
          layout objects it holds at most while scrolled through, the
          processor time of the longest task of each step, the header's age
          as it counts up, where the chart at the top of the view is after
          each resize and the height a folded group keeps at a new width,
          the preparing state, and what each printout holds
  jumps   the report of a host group (--group) not read through, jumped
          far from charts drawn and resized, narrower or back, as the page
          lets go of them, four times; then back where it first jumped
          from: the charts drawn, those of them in groups folded out of
          view, and the charts in view not drawn at their box's width
  dark    the report of a host (--host, its id) in the dark colour scheme,
          on the screen and printed: how light the heading, a chart's title
          and the background are in each
  states  the report of a host (--host, its id), then another range whose
          request is held and then fails, then no host chosen, then the
          host again, then a host with no statistics (--bare, its id): what
          the header says in each state, and what the page says in place of
          the last one's charts
  empty   the report of a host group of no hosts (--group, its id), as
          the user given: what the header and the page say, the charts
          shown, the link the page offers and the group chosen
  phone   at a phone's width, the events list and the analytics report of
          a host (--host, its id): the host chosen and by how much each page
          is wider than the screen

The report goes to standard output, one "key: value" line each, as login.py
writes it, ending with page-errors. Exit status 0 when the scenario ran to
its end, 1 when the browser could not be driven (the reason on standard
error).
"""

import base64
import os
import sys
import time

from login import PAGE_SECONDS, DriveError, open_page, report
from pages import LARGE, PHONE, choose, page_arguments, painted, screenshot, sign_in, viewport, wait_until, walk_pages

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


# Set before any script of the page runs: the long tasks the page saw, and
# the browser's print dialog, which a headless browser never closes, left
# to the test, which prints with Page.printToPDF as a person's dialog does.
WHOLE = WATCH + """
window.longTasks = [];
new PerformanceObserver(list => { for (const e of list.getEntries()) longTasks.push(Math.round(e.duration)); })
  .observe({type: 'longtask', buffered: true});
window.printAsked = 0;
window.print = () => { printAsked++; };
"""

# Stops scrolling once the tab holds this much (MiB): a page that keeps
# what it drew would otherwise take gigabytes of the machine.
MEMORY_LIMIT = 600

# The charts whose box is on the screen.
IN_VIEW = (
    "[...document.querySelectorAll('#charts .chart-group')].filter(g => {"
    " const r = g.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
    ".flatMap(g => [...g.querySelectorAll('.chart')]).filter(c => {"
    " const r = c.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
)


def renderer_memory(profile):
    """The resident and peak resident memory (MiB) of the tab: the largest
    renderer of pages of the browser whose profile is given."""
    own = b"--user-data-dir=" + os.fsencode(profile)
    best = (0, 0)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        sizes = {}
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                # A renderer sets its title, which joins its arguments.
                command = f.read().replace(b"\0", b" ") + b" "
            # The browser's own interface has a renderer of its own.
            if own + b" " not in command or b"--type=renderer " not in command or b"--top-chrome-webui" in command:
                continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if name in ("VmRSS", "VmHWM"):
                        sizes[name] = int(value.split()[0]) // 1024
        except OSError:
            continue
        best = max(best, (sizes.get("VmRSS", 0), sizes.get("VmHWM", 0)))
    if best == (0, 0):
        raise DriveError("no renderer of the browser found")
    return best


# The chart at the top of the view: the first at least half in it.
TOP_CHART = (
    "[...document.querySelectorAll('#charts .chart')].find(c =>"
    " (r => r.top + r.bottom > 0)(c.getBoundingClientRect()))"
)

# Where the chart that was at the top of the view is now: the top and
# bottom of its box against the view's height, and its top before, as
# "top bottom of height, was top".
TOP_CHART_NOW = (
    "(r => `${Math.round(r.top)} ${Math.round(r.bottom)} of ${innerHeight}, was ${topChartWas}`)"
    "(window.topChart.getBoundingClientRect())"
)

# The charts in view follow the window's width, and the groups out of view
# have been fitted to it.
RESIZED = (
    "!document.querySelector('#charts[aria-busy]') && %s.every(c => { const canvas = c.querySelector('canvas');"
    " return canvas && Math.abs(canvas.offsetWidth - c.clientWidth) <= 1; })" % IN_VIEW
)


# No group in view is folded: one just jumped to is until the view's
# observer has seen it, its charts out of layout and so not in view.
UNFOLDED = (
    "![...document.querySelectorAll('#charts .chart-group.folded')].some(g => {"
    " const r = g.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
)


def keep_top_chart(tools, size, step):
    """Once no group in view is folded and its charts are drawn, resizes the
    window to size and reports where the chart that was at the top of the
    view is once the page has followed."""
    settle(tools, "(%s) && %s.every(c => !!c.querySelector('canvas'))" % (UNFOLDED, IN_VIEW), "the charts before the %s resize" % step)
    tools.evaluate("window.topChart = %s; window.topChartWas = Math.round(topChart.getBoundingClientRect().top)" % TOP_CHART)
    viewport(tools, size)
    settle(tools, RESIZED, "the charts resized %s" % step)
    report("resize-%s-top-chart" % step, tools.evaluate(TOP_CHART_NOW))


def folded_height(tools):
    """The height that a folded group ten screens and more down keeps, out
    of layout since before the resize; once scrolled to and the charts in
    view drawn, its height, where its top is and the view's height, as
    "kept height top of view"."""
    kept = tools.evaluate(
        "(g => { window.farGroup = g; return g.offsetHeight; })"
        "([...document.querySelectorAll('#charts .chart-group.folded')].find("
        " g => g.getBoundingClientRect().top > 10 * innerHeight))"
    )
    tools.evaluate("farGroup.scrollIntoView()")
    settle(tools, "%s.every(c => !!c.querySelector('canvas'))" % IN_VIEW, "the charts at the far group")
    return "%d %s" % (kept, tools.evaluate("`${farGroup.offsetHeight} ${Math.round(farGroup.getBoundingClientRect().top)} of ${innerHeight}`"))


def layout_objects(tools):
    """How many layout objects the page holds: what the browser keeps of
    the page's layout once its collector has freed what is let go, which
    otherwise counts as long as the collector waits."""
    tools.call("HeapProfiler.collectGarbage")
    metrics = tools.call("Performance.getMetrics")["metrics"]
    return int(next(m["value"] for m in metrics if m["name"] == "LayoutObjects"))


def settle(tools, condition, what):
    """Waits, frame by frame in the page, until condition is true."""
    result = tools.call(
        "Runtime.evaluate",
        expression="new Promise(resolve => { const end = performance.now() + 90000;"
        " const check = () => (%s) ? resolve(true) : performance.now() > end ? resolve(false)"
        " : requestAnimationFrame(check); check(); })" % condition,
        awaitPromise=True,
        returnByValue=True,
    )
    if not result.get("result", {}).get("value"):
        raise DriveError("timed out waiting for %s" % what)


def start_tracing(tools):
    tools.call("Tracing.start", categories="toplevel,devtools.timeline", transferMode="ReportEvents")


def longest_task(tools, step):
    """Ends tracing; the processor time (ms) of the page's scripts in the
    task of its main thread where they ran longest, and the wall times of
    the tasks over 50 ms. The browser's own work in a task (the layout and
    painting of a frame or of a printout) is not the page's doing."""
    tools.call("Tracing.end")
    tools.wait_for("Tracing.tracingComplete", "the trace")
    events = [e for m in tools.events if m["method"] == "Tracing.dataCollected" for e in m["params"]["value"]]
    tools.events = [m for m in tools.events if not m["method"].startswith("Tracing.")]
    tools.taken = 0
    main = {(e["pid"], e["tid"]) for e in events if e.get("ph") == "M" and e.get("args", {}).get("name") == "CrRendererMain"}
    ours = sorted((e for e in events if e.get("ph") == "X" and (e["pid"], e["tid"]) in main), key=lambda e: e["ts"])
    scripts = [e for e in ours if e["name"] in ("FunctionCall", "EvaluateScript", "v8.evaluateModule")]
    longest, slow, at, where = 0, [], 0, ""
    for task in (e for e in ours if e["name"] == "ThreadControllerImpl::RunTask"):
        end = task["ts"] + task["dur"]
        cpu, covered, ran = 0, 0, []
        while at < len(scripts) and scripts[at]["ts"] < task["ts"]:
            at += 1
        for script in scripts[at:]:
            if script["ts"] > end:
                break
            # A script called from another is counted with it.
            if script["ts"] >= covered:
                cpu += script.get("tdur", script["dur"])
                covered = script["ts"] + script["dur"]
                ran.append(script)
        if round(cpu / 1000) > longest or not where:
            where = " ".join(attribution(script) for script in ran)
        longest = max(longest, round(cpu / 1000))
        if task["dur"] >= 50000:
            slow.append(round(task["dur"] / 1000))
    report(step + "-longest-task-scripts", where)
    return longest, slow


def attribution(script):
    """Which function a script event of the trace ran, and for how long (ms
    of processor time)."""
    data = script.get("args", {}).get("data", {})
    name = data.get("functionName") or script["name"]
    place = "%s:%s" % (data.get("url", "").rsplit("/", 1)[-1], data.get("lineNumber", ""))
    return "%s@%s=%d" % (name, place, round(script.get("tdur", script["dur"]) / 1000))


def print_pdf(tools, args, name):
    """Prints the page as the browser's dialog does (with its beforeprint and
    afterprint events), into a PDF of its first pages kept beside the
    screenshots."""
    answer = tools.call("Page.printToPDF", pageRanges="1-3", transferMode="ReturnAsBase64")
    path = os.path.join(args.shots, name + ".pdf")
    with open(path, "wb") as f:
        f.write(base64.b64decode(answer["data"]))
    report("pdf-" + name, path)


def whole(tools, args):
    tools.call("Page.addScriptToEvaluateOnNewDocument", source=WHOLE)
    sign_in(tools, args, args.user, args.password)
    open_page(tools, "%s/reports/analytics/?range=2&hostgroupid=%s" % (args.url, args.group))
    wait_until(tools, "!document.querySelector('#charts[aria-busy]') && !!document.querySelector('#charts .chart canvas')", "the charts")
    charts = tools.evaluate("document.querySelectorAll('#charts .chart').length")
    report("charts", charts)
    header = "document.querySelector('#updated').innerText"
    report("header-first", tools.evaluate(header))
    report("memory-start", renderer_memory(args.profile)[0])
    tools.call("Performance.enable")
    report("layout-start", layout_objects(tools))

    # Down the whole page four screens at a time, as a person reading fast
    # does, each screen's charts drawn.
    start_tracing(tools)
    height = tools.evaluate("document.scrollingElement.scrollHeight")
    screen = tools.evaluate("innerHeight")
    peak, drawn_most, layout_most, at, read = 0, 0, 0, 0, []
    while True:
        tools.evaluate("scrollTo(0, %d)" % at)
        read.append(at)
        settle(tools, "%s.every(c => !!c.querySelector('canvas'))" % IN_VIEW, "the charts at %d px" % at)
        peak = max(peak, renderer_memory(args.profile)[0])
        layout_most = max(layout_most, layout_objects(tools))
        drawn_most = max(drawn_most, tools.evaluate("document.querySelectorAll('#charts .chart canvas').length / 2"))
        bottom = tools.evaluate("scrollY + innerHeight >= document.scrollingElement.scrollHeight - 1")
        if peak > MEMORY_LIMIT or bottom:
            break
        at += 4 * screen
    report("scrolled", "%d of %d px" % (tools.evaluate("scrollY + innerHeight"), height))
    report("scrolled-to-end", "yes" if bottom else "no")
    report("memory-peak", max(peak, renderer_memory(args.profile)[1]))
    report("drawn-most", round(drawn_most))
    report("layout-most", layout_most)
    longest, slow = longest_task(tools, "scroll")
    report("scroll-longest-task", longest)
    report("scroll-long-tasks", " ".join(map(str, slow)))
    screenshot(tools, args, "analytics-whole-end")

    # The page's age counts up as on every page.
    try:
        wait_until(tools, "/ · Updated .* ago$/.test(%s)" % header, "the header's age to count up", seconds=10)
    except DriveError:
        pass
    report("header-later", tools.evaluate(header))

    # Resized halfway down, narrower and back, the charts in view follow
    # each width and the chart at the top of the view stays in it, though a
    # row of charts becomes several; a group left out of layout far down
    # keeps the height it has at the new width.
    tools.evaluate("scrollTo(0, document.scrollingElement.scrollHeight / 2)")
    settle(tools, "%s.every(c => !!c.querySelector('canvas'))" % IN_VIEW, "the charts halfway down")
    # The view's top across the last row of a group of a dozen charts,
    # which a narrower window lays out rows further down.
    tools.evaluate(
        "(g => { g.querySelector('.chart-box:last-child').scrollIntoView(); scrollBy(0, 60); })"
        "([...document.querySelectorAll('#charts .chart-group')].find("
        " g => g.getBoundingClientRect().top > 0 && g.querySelectorAll('.chart').length >= 11))"
    )
    start_tracing(tools)
    for step, size in (("narrow", (700, LARGE[1])), ("wide", LARGE), ("smaller", (1000, 1000))):
        keep_top_chart(tools, size, step)
        if step == "narrow":
            screenshot(tools, args, "analytics-whole-narrow")
            report("resize-narrow-folded", folded_height(tools))
    # Jumped to, as a drag of the scrollbar does, back to where the page was
    # read, whose groups were folded as they left the view, the chart at
    # the top of the view stays in it through a resize narrower and back,
    # as after a scroll.
    for place, part in (("half", 2), ("quarter", 4)):
        tools.evaluate("scrollTo(0, %d)" % read[len(read) // part])
        for step, size in (("narrow", (700, LARGE[1])), ("wide", LARGE)):
            keep_top_chart(tools, size, "%s-%s" % (place, step))
    longest, slow = longest_task(tools, "resize")
    report("resize-longest-task", longest)
    report("resize-long-tasks", " ".join(map(str, slow)))
    screenshot(tools, args, "analytics-whole-resized")

    # The browser's own print, of what the page holds.
    start_tracing(tools)
    print_pdf(tools, args, "analytics-browser-print")
    longest, slow = longest_task(tools, "browser-print")
    report("browser-print-longest-task", longest)
    report("browser-print-note", tools.evaluate("(document.querySelector('.print-note') || {}).textContent || ''"))
    report("drawn-after-print", tools.evaluate("document.querySelectorAll('#charts .chart[data-drawn]').length"))

    # Print of every chart: the page prepares it, saying so, and keeps
    # answering with a bounded tab; a second click stops it and lets go of
    # what it prepared.
    tools.evaluate("scrollTo(0, 0)")
    start_tracing(tools)
    click_at(tools, middle(tools, "document.querySelector('#print')"))
    wait_until(tools, "/^Preparing the printout/.test(document.querySelector('#printing').innerText)", "the preparing state")
    screenshot(tools, args, "analytics-preparing")
    report("preparing-click-delay", click_at(tools, middle(tools, "document.querySelector('main h1')")))
    peak, deadline = 0, time.monotonic() + PAGE_SECONDS
    while tools.evaluate("document.querySelectorAll('#charts .chart-copy').length") < args.copies:
        peak = max(peak, renderer_memory(args.profile)[0])
        if time.monotonic() > deadline:
            raise DriveError("timed out waiting for %d charts to be copied" % args.copies)
        time.sleep(0.2)
    report("preparing", tools.evaluate("document.querySelector('#printing').innerText"))
    report("preparing-memory-peak", peak)
    # The browser's own print meanwhile prints what it prints otherwise,
    # the charts drawn and the note, and the page then goes on preparing.
    print_pdf(tools, args, "analytics-preparing-browser-print")
    copied = tools.evaluate("document.querySelectorAll('#charts .chart-copy').length")
    report("preparing-browser-print-note", tools.evaluate("(document.querySelector('.print-note') || {}).textContent || ''"))
    tools.call("Emulation.setEmulatedMedia", media="print")
    shown = "[...document.querySelectorAll(%s)].filter(e => e.offsetParent !== null).length"
    report("preparing-browser-print-drawn", tools.evaluate(shown % "'#charts .chart[data-drawn]'"))
    report("preparing-browser-print-undrawn", tools.evaluate(shown % "'#charts .chart:not([data-drawn])'"))
    report("preparing-browser-print-copies", tools.evaluate(shown % "'#charts .chart-copy'"))
    report("preparing-browser-print-note-shown", tools.evaluate(shown % "'#charts .print-note'"))
    tools.call("Emulation.setEmulatedMedia", media="")
    wait_until(tools, "document.querySelectorAll('#charts .chart-copy').length > %d" % copied, "the printout to go on being prepared")
    click_at(tools, middle(tools, "document.querySelector('#print')"))
    report("stopped-printing", tools.evaluate("document.querySelector('#printing').textContent"))
    report("stopped-copies", tools.evaluate("document.querySelectorAll('#charts .chart-copy').length"))
    report("printed-when-stopped", tools.evaluate("printAsked"))
    longest, slow = longest_task(tools, "preparing")
    report("preparing-longest-task", longest)
    report("preparing-long-tasks", " ".join(map(str, slow)))
    report("memory-end", renderer_memory(args.profile)[0])
    report("long-tasks-seen", " ".join(map(str, tools.evaluate("longTasks"))))

    # A host's report printed whole: every chart copied, printed by the
    # browser, and the copies let go once it has.
    viewport(tools, LARGE)
    open_page(tools, "%s/reports/analytics/?range=2&hostid=%s" % (args.url, args.host))
    wait_until(tools, "!document.querySelector('#charts[aria-busy]') && !!document.querySelector('#charts .chart canvas')", "the host's charts")
    report("host-charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    start_tracing(tools)
    click_at(tools, middle(tools, "document.querySelector('#print')"))
    wait_until(tools, "printAsked > 0", "the printout to be prepared")
    report("copies", tools.evaluate("document.querySelectorAll('#charts img.chart-copy').length"))
    tools.call("Emulation.setEmulatedMedia", media="print")
    screenshot(tools, args, "analytics-printout")
    tools.call("Emulation.setEmulatedMedia", media="")
    print_pdf(tools, args, "analytics-printout")
    longest, slow = longest_task(tools, "print")
    report("print-longest-task", longest)
    report("print-long-tasks", " ".join(map(str, slow)))
    report("copies-after", tools.evaluate("document.querySelectorAll('#charts .chart-copy').length"))
    report("printing-after", tools.evaluate("document.querySelector('#printing').textContent"))


# The charts drawn in groups folded out of view, which the page is about
# to let go of.
DRAWN_FOLDED = "document.querySelectorAll('#charts .chart-group.folded .chart[data-drawn]').length"

# Scrolls to a part of the page's height; settled once the view's observer
# has folded a group that the view left, while its charts are still drawn.
JUMP = (
    "new Promise(resolve => { const folding = new MutationObserver(() => {"
    " if (%s > 0) { folding.disconnect(); resolve(true); } });"
    " folding.observe(document.querySelector('#charts'), {subtree: true, attributeFilter: ['class']});"
    " scrollTo(0, document.scrollingElement.scrollHeight * %%s); })" % DRAWN_FOLDED
)


def jumps(tools, args):
    sign_in(tools, args, args.user, args.password)
    open_page(tools, "%s/reports/analytics/?range=2&hostgroupid=%s" % (args.url, args.group))
    wait_until(tools, "!document.querySelector('#charts[aria-busy]') && !!document.querySelector('#charts .chart canvas')", "the charts")
    drawn = "%s.length > 0 && %s" % (IN_VIEW, RESIZED)
    # Each jump as a drag of the scrollbar makes, the window resized before
    # the page has let go of the charts left.
    narrow = (700, LARGE[1])
    rounds = ((0.1, 0.6, narrow), (0.25, 0.8, LARGE), (0.4, 0.15, narrow), (0.7, 0.3, LARGE))
    for start, far, size in rounds:
        tools.evaluate("scrollTo(0, document.scrollingElement.scrollHeight * %s)" % start)
        settle(tools, "%s && %s" % (UNFOLDED, drawn), "the charts at %s of the page" % start)
        tools.call("Runtime.evaluate", expression=JUMP % far, awaitPromise=True)
        viewport(tools, size)
        settle(tools, "%s && %s" % (UNFOLDED, drawn), "the charts at %s of the page" % far)
    tools.evaluate("scrollTo(0, document.scrollingElement.scrollHeight * %s)" % rounds[0][0])
    try:
        settle(tools, "%s && %s && %s === 0" % (UNFOLDED, drawn, DRAWN_FOLDED), "the charts back where the view first jumped from")
    except DriveError:
        pass
    report("jumps-drawn", tools.evaluate("document.querySelectorAll('#charts .chart[data-drawn]').length"))
    report("jumps-drawn-folded", tools.evaluate(DRAWN_FOLDED))
    report(
        "jumps-back-blank",
        tools.evaluate(
            "%s.filter(c => { const canvas = c.querySelector('canvas');"
            " return !canvas || Math.abs(canvas.offsetWidth - c.clientWidth) > 1; }).length" % IN_VIEW
        ),
    )
    screenshot(tools, args, "analytics-jumps")


def printout(tools, args):
    """Prints the whole report of a host group with the page's Print."""
    tools.call("Page.addScriptToEvaluateOnNewDocument", source=WHOLE)
    sign_in(tools, args, args.user, args.password)
    open_page(tools, "%s/reports/analytics/?range=2&hostgroupid=%s" % (args.url, args.group))
    wait_until(tools, "!document.querySelector('#charts[aria-busy]') && !!document.querySelector('#charts .chart canvas')", "the charts")
    report("charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    report("memory-start", renderer_memory(args.profile)[0])
    started = time.monotonic()
    click_at(tools, middle(tools, "document.querySelector('#print')"))
    peak, delays = 0, []
    while not tools.evaluate("printAsked"):
        peak = max(peak, renderer_memory(args.profile)[0])
        delays.append(click_at(tools, middle(tools, "document.querySelector('main h1')")))
        time.sleep(1)
    report("prepared-seconds", round(time.monotonic() - started, 1))
    peak = max(peak, renderer_memory(args.profile)[0])
    report("preparing-memory-peak", peak)
    report("preparing-click-delay", max(delays, default=0))
    report("long-tasks-seen", " ".join(map(str, tools.evaluate("longTasks"))))
    started = time.monotonic()
    print_pdf(tools, args, "analytics-group-printout")
    report("printed-seconds", round(time.monotonic() - started, 1))
    report("printed-memory", renderer_memory(args.profile)[1])


# The colours of the page's heading, of a chart's title and of the page's
# background, and how light each is (0 black to 1 white).
COLOURS = """(() => {
  const light = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).map(Number); return ((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255).toFixed(2); };
  const of = (s, p) => getComputedStyle(document.querySelector(s))[p];
  return [light(of('main h1', 'color')), light(of('#charts .chart-box .title', 'color')), light(of('body', 'backgroundColor'))].join(' ');
})()"""


def dark(tools, args):
    sign_in(tools, args, args.user, args.password)
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    open_page(tools, "%s/reports/analytics/?range=2&hostid=%s" % (args.url, args.host))
    wait_until(tools, DRAWN, "the charts")
    report("dark-screen", tools.evaluate(COLOURS))
    screenshot(tools, args, "analytics-dark")
    tools.call("Emulation.setEmulatedMedia", media="print", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    report("dark-print", tools.evaluate(COLOURS))
    screenshot(tools, args, "analytics-dark-print")
    tools.call("Emulation.setEmulatedMedia", media="", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    print_pdf(tools, args, "analytics-dark-print")


HEADER = "document.querySelector('#updated').innerText"


def states(tools, args):
    sign_in(tools, args, args.user, args.password)
    open_page(tools, "%s/reports/analytics/?range=2&hostid=%s" % (args.url, args.host))
    wait_until(tools, "%s.includes(' charts · ')" % HEADER, "the charts counted")
    report("states-loaded", tools.evaluate(HEADER))
    # The next report's request is held while the page loads it, then it
    # fails as when the server cannot be reached.
    tools.call("Fetch.enable", patterns=[{"urlPattern": "*/reports/analytics/get*"}])
    tools.forget()
    tools.evaluate("document.querySelector('#ranges button[data-range=\"3\"]').click()")
    held = tools.wait_for("Fetch.requestPaused", "the next report's request")
    report("states-loading", tools.evaluate(HEADER))
    screenshot(tools, args, "analytics-loading")
    tools.call("Fetch.failRequest", requestId=held["params"]["requestId"], errorReason="ConnectionRefused")
    wait_until(tools, "!document.querySelector('#message').classList.contains('hidden')", "the failure")
    report("states-failed", tools.evaluate(HEADER))
    report("states-failed-message", tools.evaluate("document.querySelector('#message').innerText"))
    screenshot(tools, args, "analytics-failed")
    tools.call("Fetch.disable")
    choose(tools, "select[name=hostid]", "")
    wait_until(tools, "!!document.querySelector('#charts .empty')", "nothing chosen")
    report("states-none", tools.evaluate(HEADER))
    screenshot(tools, args, "analytics-nothing-chosen")
    choose(tools, "select[name=hostid]", args.host)
    wait_until(tools, "%s.includes(' charts · ')" % HEADER, "the charts counted again")
    report("states-again", tools.evaluate(HEADER))
    # A host with nothing to chart.
    choose(tools, "select[name=hostid]", args.bare)
    wait_until(tools, "%s.startsWith('No charts')" % HEADER, "the host with nothing to chart")
    report("states-bare", tools.evaluate(HEADER))
    report("states-bare-says", tools.evaluate("document.querySelector('#charts').innerText"))
    screenshot(tools, args, "analytics-nothing-to-chart")


def empty(tools, args):
    sign_in(tools, args, args.user, args.password)
    open_page(tools, "%s/reports/analytics/?range=2&hostgroupid=%s" % (args.url, args.group))
    wait_until(
        tools,
        "!document.querySelector('#charts[aria-busy]') && !!document.querySelector('#charts .empty, #charts .chart-group')",
        "the report",
    )
    report("empty-header", tools.evaluate(HEADER))
    report("empty-says", tools.evaluate("document.querySelector('#charts').innerText"))
    report("empty-charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    report("empty-link", tools.evaluate("(a => a ? a.getAttribute('href') : '')(document.querySelector('#charts .empty a'))"))
    report("empty-group", tools.evaluate("document.querySelector('select[name=hostgroupid]').selectedOptions[0].text"))
    screenshot(tools, args, "analytics-empty-group-" + args.user)


SCENARIOS = {"dark": dark, "empty": empty, "group": group, "jumps": jumps, "phone": phone, "printout": printout, "states": states, "whole": whole}


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--group", help="empty, group, jumps, printout, whole: the id of the host group")
    parser.add_argument("--host", help="dark, phone, states, whole: the id of the host")
    parser.add_argument("--bare", help="states: the id of a host with no statistics")
    parser.add_argument("--copies", type=int, default=200, help="whole: the charts copied before printing is stopped")
    args = parser.parse_args()
    return walk_pages(args, SCENARIOS[args.scenario])


if __name__ == "__main__":
    sys.exit(main())
