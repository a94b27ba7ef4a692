#!/usr/bin/python3
"""Uses the pages of a running Ostrane the way a person does, with Debian's
headless chromium driven through the DevTools protocol (the browser and
protocol helpers of login.py).

Each scenario signs in through the login form, walks through pages by
clicking and typing, waits for what the page shows (every wait bounded),
saves screenshots into --shots, and reports what the browser showed. It
judges nothing: the caller compares the report with what it expects.

Scenarios:
  first-run   the welcome steps after the first sign-in: new passwords for
              admin and tavro (--new-password), the release checks, then
              the dashboard
  dashboard   the dashboard at a large and at a phone width, then logout
  host        the host status list, filtered by name, one host's detail page
              with its services and drawn charts, and its analytics
  events      the events list filtered by state, dismissing an event, and a
              note added to another (--note)
  uptime      the uptime report of the hosts and of one host's services

The report goes to standard output, one "key: value" line each, as login.py
writes it; every scenario ends with page-errors, the uncaught exceptions of
the pages' scripts. Exit status 0 when the scenario ran to its end, 1 when the
browser could not be driven (the reason on standard error).
"""

import base64
import json
import os
import sys
import time

from login import (
    PAGE_SECONDS,
    DriveError,
    arguments,
    click,
    open_page,
    report,
    run_browser,
    shown,
)

LARGE = (1440, 1000)
# The charts of a host or a report are all there and the first drawn.
CHARTS_READY = (
    "document.querySelectorAll('#charts .chart canvas').length > 0"
    " && !document.querySelector('#charts[aria-busy]')"
)
PHONE = (390, 844)


def wait_until(tools, expression, what, seconds=PAGE_SECONDS):
    """Polls the page until expression is truthy; its value."""
    deadline = time.monotonic() + seconds
    while True:
        value = tools.evaluate(expression)
        if value:
            return value
        if time.monotonic() >= deadline:
            raise DriveError("timed out waiting for %s" % what)
        time.sleep(0.1)


def texts(tools, selector):
    """The text of every element that selector finds, in order."""
    return tools.evaluate(
        "[...document.querySelectorAll(%s)].map(e => e.innerText.replace(/\\s+/g, ' ').trim())"
        % json.dumps(selector)
    )


def report_list(key, values):
    report(key, "\n".join(values))


def type_into(tools, selector, text):
    # A page that replaced itself may still be laying out: the field moves
    # between finding it and the click, and the text would go elsewhere.
    wait_until(tools, "document.readyState === 'complete' && document.fonts.status === 'loaded'", "the page laid out")
    focused = "document.activeElement === document.querySelector(%s)" % json.dumps(selector)
    for _ in range(3):
        click(tools, selector)
        if tools.evaluate(focused):
            break
    else:
        raise DriveError("a click does not reach %s" % selector)
    tools.call("Input.insertText", text=text)


def replace_text(tools, selector, text):
    """Types text into a field in place of what it held."""
    tools.evaluate("document.querySelector(%s).value = ''" % json.dumps(selector))
    type_into(tools, selector, text)


def choose(tools, selector, value):
    """Picks an option of a select as the keyboard would, with its change event."""
    tools.evaluate(
        "(() => { const s = document.querySelector(%s); s.focus(); s.value = %s;"
        " s.dispatchEvent(new Event('change', {bubbles: true})); })()"
        % (json.dumps(selector), json.dumps(value))
    )


def viewport(tools, size):
    width, height = size
    tools.call(
        "Emulation.setDeviceMetricsOverride",
        width=width,
        height=height,
        deviceScaleFactor=1,
        mobile=width < 600,
    )


def screenshot(tools, args, name):
    shot = tools.call("Page.captureScreenshot", format="png", captureBeyondViewport=False)
    path = os.path.join(args.shots, name + ".png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    report("shot-" + name, path)


def painted(tools, selector):
    """How many charts under selector hold a canvas with drawn pixels."""
    return tools.evaluate(
        "[...document.querySelectorAll(%s)].filter(chart => [...chart.querySelectorAll('canvas')]"
        ".some(c => { if (!c.width || !c.height) return false;"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true; return false; })).length"
        % json.dumps(selector)
    )


def painted_when_seen(tools, selector):
    """How many charts under selector hold drawn pixels once each has been
    scrolled into view, which is when a page draws it."""
    count = tools.evaluate("document.querySelectorAll(%s).length" % json.dumps(selector))
    for i in range(count):
        chart = "document.querySelectorAll(%s)[%d]" % (json.dumps(selector), i)
        tools.evaluate("%s.scrollIntoView({block: 'center'})" % chart)
        wait_until(tools, "!!%s.querySelector('canvas')" % chart, "chart %d of %s to be drawn" % (i + 1, selector))
    return painted(tools, selector)


def watch_errors(tools):
    """The uncaught exceptions of the page's scripts, kept across forget()."""
    errors = []
    forget = tools.forget

    def take():
        for event in tools.events:
            if event["method"] == "Runtime.exceptionThrown":
                details = event["params"]["exceptionDetails"]
                thrown = details.get("exception", {}).get("description") or details.get("text", "")
                errors.append("%s (%s)" % (thrown.splitlines()[0] if thrown else "?", details.get("url", "")))

    def forget_keeping_errors():
        take()
        forget()

    tools.forget = forget_keeping_errors
    return lambda: (take(), errors)[1]


def sign_in(tools, args, user, password):
    open_page(tools, args.url + "/")
    wait_until(tools, "!!document.querySelector('form input[name=y_username]')", "the login form")
    path, text = shown(tools)
    report("login-path", path)
    report("login-text", text)
    screenshot(tools, args, args.scenario + "-login")
    type_into(tools, "input[name=y_username]", user)
    type_into(tools, "input[name=y_password]", password)
    tools.forget()
    click(tools, "form [type=submit]")
    tools.wait_for("Page.loadEventFired", "the page after the login post")


def first_run(tools, args):
    sign_in(tools, args, args.user, args.password)
    wait_until(tools, "location.pathname.startsWith('/welcome/')", "the welcome page")
    path, text = shown(tools)
    report("welcome-path", path)
    report("welcome-text", text)
    screenshot(tools, args, "first-run-1")
    tools.forget()
    click(tools, "#start")
    tools.wait_for("Page.loadEventFired", "the passwords step")
    for account in ("admin", "tavro"):
        wait_until(tools, "!!document.querySelector('#%s-password')" % account, account + "'s form")
        type_into(tools, "#%s-password" % account, args.new_password)
        type_into(tools, "#%s-again" % account, args.new_password)
        click(tools, "#account-%s button[type=submit]" % account)
        wait_until(tools, "!!document.querySelector('#account-%s .done')" % account, account + " done")
    wait_until(tools, "!!document.querySelector('#next')", "the next step")
    path, text = shown(tools)
    report("passwords-path", path)
    report("passwords-text", text)
    screenshot(tools, args, "first-run-2")
    tools.forget()
    click(tools, "#next")
    tools.wait_for("Page.loadEventFired", "the release checks step")
    path, text = shown(tools)
    report("releases-path", path)
    report("releases-text", text)
    screenshot(tools, args, "first-run-3")
    click(tools, "#finish")
    wait_until(tools, "location.pathname === '/index.csp' && !!document.querySelector('#tiles')", "the dashboard")
    wait_until(tools, "document.querySelector('#system-state').innerText.trim() !== ''", "the host states")
    path, text = shown(tools)
    report("final-path", path)
    report("final-text", text)


def dashboard(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelectorAll('#tiles .tile').length > 0", "the host states")
    wait_until(tools, "document.querySelectorAll('#events li').length > 0", "the latest events")
    wait_until(tools, "!!document.querySelector('#day-chart canvas')", "the events chart")
    path, text = shown(tools)
    report("path", path)
    report("text", text)
    report_list("tiles", texts(tools, "#tiles .tile"))
    report_list("problems", texts(tools, "#problems tbody tr"))
    report_list("events", texts(tools, "#events li"))
    report("user", texts(tools, ".topbar .user")[0])
    report("charts-painted", painted(tools, "#day-chart"))
    report("day-events", tools.evaluate("document.querySelector('#day-chart').dataset.events"))
    screenshot(tools, args, "dashboard")
    viewport(tools, PHONE)
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelectorAll('#tiles .tile').length > 0", "the host states on a phone")
    report("phone-overflow", tools.evaluate("document.documentElement.scrollWidth - innerWidth"))
    report("phone-menu-shown", tools.evaluate("getComputedStyle(document.querySelector('.menu-button')).display !== 'none'"))
    screenshot(tools, args, "dashboard-phone")
    # The system's dark setting, for a person to look at.
    viewport(tools, LARGE)
    tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "!!document.querySelector('#day-chart canvas')", "the dark dashboard")
    screenshot(tools, args, "dashboard-dark")
    # Logging out ends the session: the dashboard asks for the login again.
    click(tools, ".topbar .logout")
    wait_until(tools, "!!document.querySelector('form input[name=y_username]')", "the login form after logout")
    path, text = shown(tools)
    report("logout-path", path)
    open_page(tools, args.url + "/index.csp")
    report("after-logout-form", tools.evaluate("!!document.querySelector('form input[name=y_password]')"))


def past_the_end(tools, args, key, path, rows):
    """Opens a page of a list past its end: reports what the list and its
    range say, then follows the way to the first page and reports its rows
    and address; then, two rows a page, follows "‹ Previous" from past the
    end and reports where it led."""
    open_page(tools, args.url + path)
    wait_until(tools, "!!document.querySelector('#list tbody button.first-page')", key + " past the end")
    report(key + "-beyond-text", texts(tools, "#list tbody")[0])
    report(key + "-beyond-range", texts(tools, "#list .range")[0])
    screenshot(tools, args, key + "-past-the-end")
    click(tools, "#list tbody button.first-page")
    wait_until(tools, "document.querySelectorAll('#list tbody %s').length > 0" % rows, key + "' first page")
    report(key + "-first-rows", tools.evaluate("document.querySelectorAll('#list tbody %s').length" % rows))
    report(key + "-first-range", texts(tools, "#list .range")[0])
    report(key + "-first-url", tools.evaluate("location.pathname + location.search"))
    open_page(tools, args.url + path + "&results=2")
    wait_until(tools, "!!document.querySelector('#list tbody button.first-page')", key + " past the end, two a page")
    previous = "#list .pager button:first-of-type"
    report(key + "-beyond-previous", texts(tools, previous)[0])
    report(key + "-beyond-previous-enabled", tools.evaluate("!document.querySelector(%s).disabled" % json.dumps(previous)))
    click(tools, previous)
    wait_until(tools, "document.querySelectorAll('#list tbody %s').length > 0" % rows, key + "' last page")
    report(key + "-last-rows", tools.evaluate("document.querySelectorAll('#list tbody %s').length" % rows))
    report(key + "-last-range", texts(tools, "#list .range")[0])
    report(key + "-last-url", tools.evaluate("location.pathname + location.search"))
    report(key + "-last-next-enabled", tools.evaluate("!document.querySelector('#list .pager button:last-of-type').disabled"))
    screenshot(tools, args, key + "-last-page")


def host(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-host]').length >= 3", "the hosts")
    report_list("hosts", texts(tools, "#list tbody tr[data-host]"))
    screenshot(tools, args, "hosts")
    past_the_end(tools, args, "hosts", "/status/hosts/?startindex=99999", "tr[data-host]")
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-host]').length >= 3", "the hosts again")
    type_into(tools, "input[name=hostpattern]", args.host)
    wait_until(
        tools,
        "document.querySelectorAll('#list tbody tr[data-host]').length === 1"
        " && location.search.includes('hostpattern=')",
        "the filtered hosts",
    )
    report_list("filtered", texts(tools, "#list tbody tr[data-host]"))
    report("filtered-url", tools.evaluate("location.pathname + location.search"))
    tools.forget()
    click(tools, "#list tbody tr[data-host] a")
    tools.wait_for("Page.loadEventFired", "the host's page")
    wait_until(tools, "document.querySelectorAll('#services tbody tr[data-service]').length > 0", "the services")
    wait_until(tools, CHARTS_READY, "the charts")
    report("name", texts(tools, "#host-name")[0])
    report_list("facts", texts(tools, "#host-facts dd"))
    report_list("services", texts(tools, "#services tbody tr[data-service]"))
    report("charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    report(
        "chart-points",
        tools.evaluate("[...document.querySelectorAll('#charts .chart')].reduce((n, c) => n + Number(c.dataset.points), 0)"),
    )
    report("charts-painted", painted_when_seen(tools, "#charts .chart"))
    screenshot(tools, args, "host")
    tools.evaluate("document.querySelector('#charts').scrollIntoView()")
    screenshot(tools, args, "host-charts")
    # The same statistics on the analytics page, over the same hour.
    host_id = tools.evaluate("new URLSearchParams(location.search).get('id')")
    open_page(tools, args.url + "/reports/analytics/?range=2&hostid=" + host_id)
    wait_until(tools, CHARTS_READY, "the analytics charts")
    report("analytics-host", tools.evaluate("document.querySelector('select[name=hostid]').selectedOptions[0].text"))
    report("analytics-charts", tools.evaluate("document.querySelectorAll('#charts .chart').length"))
    report("analytics-painted", painted_when_seen(tools, "#charts .chart"))
    screenshot(tools, args, "analytics")


def events(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events")
    report_list("all", texts(tools, "#list tbody tr[data-event]"))
    past_the_end(tools, args, "events", "/reports/events/?active=all&startindex=99999", "tr[data-event]")
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events again")
    choose(tools, "select[name=state]", "1")
    wait_until(
        tools,
        "location.search.includes('state=1') && [...document.querySelectorAll('#list tbody tr')]"
        ".every(r => r.innerText.includes('Failed'))",
        "the failed events",
    )
    report_list("failed", texts(tools, "#list tbody tr[data-event]"))
    choose(tools, "select[name=active]", "2")
    wait_until(tools, "location.search.includes('active=2')", "the active events")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "active rows")
    before = texts(tools, "#list tbody tr[data-event]")
    report_list("active", before)
    dismissed = tools.evaluate("document.querySelector('#list tbody tr[data-event]').dataset.event")
    report("dismissed-id", dismissed)
    click(tools, "#list tbody tr[data-event] button.dismiss")
    wait_until(
        tools,
        "!document.querySelector('#list tbody tr[data-event=\"%s\"]')" % dismissed,
        "the dismissed event to leave the list",
    )
    report_list("after", texts(tools, "#list tbody tr[data-event]"))
    report("message", texts(tools, "#message")[0])
    report("url", tools.evaluate("location.pathname + location.search"))
    screenshot(tools, args, "events")
    # The remaining event's page, and a note added to it.
    tools.forget()
    click(tools, "#list tbody tr[data-event] td:nth-child(5) a")
    tools.wait_for("Page.loadEventFired", "the event's page")
    wait_until(tools, "document.querySelectorAll('#facts dd').length > 0", "the event")
    report("event-title", texts(tools, "#event-title")[0])
    type_into(tools, "#notice", args.note)
    click(tools, "#note-form button[type=submit]")
    wait_until(tools, "document.querySelectorAll('#notes li .text').length > 0", "the note")
    report_list("notes", texts(tools, "#notes li"))
    screenshot(tools, args, "event")


def uptime(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/reports/uptime/?range=10")
    wait_until(tools, "document.querySelectorAll('#uptime-table tbody tr').length > 0", "the uptime report")
    report_list("hosts", texts(tools, "#uptime-table tbody tr"))
    report("totals", texts(tools, "#totals")[0])
    screenshot(tools, args, "uptime")
    tools.forget()
    click(tools, "#uptime-table tbody tr a")
    tools.wait_for("Page.loadEventFired", "a host's uptime page")
    wait_until(tools, "document.querySelectorAll('#uptime-table tbody tr').length > 0", "the services' uptime")
    report("host-heading", texts(tools, "h1")[0])
    report("host-range", tools.evaluate("document.querySelector('select[name=range]').value"))
    report_list("services", texts(tools, "#uptime-table tbody tr"))
    screenshot(tools, args, "uptime-host")


SCENARIOS = {
    "first-run": first_run,
    "dashboard": dashboard,
    "host": host,
    "events": events,
    "uptime": uptime,
}


def page_arguments(description):
    """The parser of the options every walk through the pages takes."""
    parser = arguments(description)
    parser.add_argument("--shots", required=True, help="the directory of the screenshots")
    return parser


def walk_pages(args, walk):
    """Runs walk(tools, args) in a browser at a large width and reports the
    pages' uncaught exceptions after it as page-errors; on a failure, the page
    the browser showed and its screenshot args.scenario-failed. The exit
    status of run_browser."""
    name = os.path.basename(sys.argv[0])
    os.makedirs(args.shots, exist_ok=True)

    def drive(tools):
        tools.call("Page.enable")
        tools.call("Runtime.enable")
        viewport(tools, LARGE)
        errors = watch_errors(tools)
        walk(tools, args)
        report_list("page-errors", sorted(set(errors())))

    def on_failure(tools):
        path, text = shown(tools)
        print("%s: the page was %s:\n%s" % (name, path, text), file=sys.stderr)
        screenshot(tools, args, args.scenario + "-failed")

    return run_browser(args, drive, on_failure)


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--new-password", help="first-run: the new passwords of admin and tavro")
    parser.add_argument("--host", help="host: the part of a host name to filter by")
    parser.add_argument("--note", help="events: the note to add to an event")
    args = parser.parse_args()
    return walk_pages(args, SCENARIOS[args.scenario])


if __name__ == "__main__":
    sys.exit(main())
