#!/usr/bin/python3
"""Watches a running Ostrane the way an operator does, as the administrator,
with the browser and helpers of pages.py.

Scenario:
  watch  the status list (worst first, a chosen order kept in the URL), the
         status list and the dashboard while the server cannot be reached
         (marked stale with the reason, the age of the data counting up)
         and again once it can, the dashboard's hosts that need attention
         with the link to the rest, its tiles and a wall screen's width, the
         events list's relative times as time passes, a notice's link from
         the general page, and a host that does not exist

Screenshots of each page touched, in light, in dark and at a phone's width.
The report goes to standard output as pages.py writes it.
"""

import json
import sys

import pages
from login import DriveError
from pages import LARGE, PHONE, click, open_page, report, report_list, screenshot, sign_in, texts, viewport, wait_until

ROWS = "document.querySelectorAll('#list tbody tr[data-host]')"
WALL = (2560, 1440)


def shots(tools, args, name, size=LARGE):
    """The page as it stands: light, dark, then light at a phone's width."""
    for scheme, width, suffix in (("light", size, ""), ("dark", size, "-dark"), ("light", PHONE, "-phone")):
        viewport(tools, width)
        tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
        screenshot(tools, args, name + suffix)
    viewport(tools, LARGE)


def offline(tools, off):
    tools.call("Network.emulateNetworkConditions", offline=off, latency=0, downloadThroughput=-1, uploadThroughput=-1)


def came(tools, expression, what, seconds):
    """Whether expression became true within seconds; the report says what
    did not come, and the walk goes on to show the rest."""
    try:
        wait_until(tools, expression, what, seconds=seconds)
        return True
    except DriveError:
        report("missing", what)
        return False


def wait_stale(tools, what, older_than):
    """Waits for the page to be marked stale and its data to be older than
    older_than seconds, which is longer than its refresh period."""
    if not came(tools, "document.querySelector('main').classList.contains('stale')", what + " marked stale", older_than + 10):
        return
    came(
        tools,
        "(t => { const m = /(?:(\\d+) min )?(\\d+) s ago/.exec(t); return !!m && (Number(m[1] || 0) * 60 + Number(m[2])) > %d; })"
        "(document.querySelector('#updated').innerText)" % older_than,
        what + "'s age counting up",
        older_than + 10,
    )


def watch(tools, args):
    sign_in(tools, args, args.user, args.password)
    tools.call("Network.enable")
    viewport(tools, LARGE)

    # Worst first, and a chosen order that stays in the URL.
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, ROWS + ".length >= 13", "the hosts")
    report_list("hosts", texts(tools, "#list tbody tr[data-host]"))
    report("state-sort", tools.evaluate("document.querySelector('#list th').getAttribute('aria-sort')"))
    shots(tools, args, "watch-hosts")
    click(tools, "#list th:nth-child(2) button")
    wait_until(tools, "location.search.includes('sort=hostname')", "the order by name")
    wait_until(tools, "document.querySelector('#list th:nth-child(2)').getAttribute('aria-sort') === 'ascending'", "the rows by name")
    by_name = tools.evaluate("location.pathname + location.search")
    report("by-name-url", by_name)
    open_page(tools, args.url + by_name)
    wait_until(tools, ROWS + ".length >= 13", "the hosts by name again")
    report_list("by-name-hosts", texts(tools, "#list tbody tr[data-host]"))

    # The server out of reach: stale, with the reason, the age counting up.
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, ROWS + ".length >= 13", "the hosts before going offline")
    offline(tools, True)
    wait_stale(tools, "the status list", 6)
    report("hosts-stale-message", texts(tools, "#message")[0])
    report("hosts-stale-updated", texts(tools, "#updated")[0])
    report("hosts-stale-rows", tools.evaluate(ROWS + ".length"))
    report("hosts-stale-grey", tools.evaluate("getComputedStyle(document.querySelector('#list').closest('section')).filter"))
    shots(tools, args, "watch-hosts-stale")
    offline(tools, False)
    came(tools, "!document.querySelector('main').classList.contains('stale')", "the status list fresh again", 15)
    report("hosts-fresh-message-hidden", tools.evaluate("document.querySelector('#message').classList.contains('hidden')"))
    report("hosts-fresh-updated", texts(tools, "#updated")[0])

    # The dashboard: the hosts that need attention and the rest of them,
    # grey zero tiles, stale while out of reach.
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelectorAll('#tiles .tile').length > 0", "the tiles")
    wait_until(tools, "document.querySelectorAll('#problems tbody tr').length > 0", "the problems")
    report("problems", tools.evaluate("document.querySelectorAll('#problems tbody tr').length"))
    report(
        "more",
        tools.evaluate("(a => a ? a.innerText + ' ' + a.getAttribute('href') : '')(document.querySelector('#problems .more a'))"),
    )
    report_list(
        "tiles",
        tools.evaluate(
            "[...document.querySelectorAll('#tiles .tile')].map(t => t.querySelector('.count').innerText + ' '"
            " + t.dataset.state + ' ' + t.querySelector('.led').className)"
        ),
    )
    shots(tools, args, "watch-dashboard")
    offline(tools, True)
    wait_stale(tools, "the dashboard", 11)
    report("dashboard-stale-message", texts(tools, "#message")[0])
    report("dashboard-stale-grey", tools.evaluate("getComputedStyle(document.querySelector('.grid.dashboard')).filter"))
    shots(tools, args, "watch-dashboard-stale")
    offline(tools, False)
    came(tools, "!document.querySelector('main').classList.contains('stale')", "the dashboard fresh again", 20)

    # A wall screen: the dashboard uses its width.
    viewport(tools, WALL)
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelectorAll('#tiles .tile').length > 0", "the tiles on a wall screen")
    report("wall-used", tools.evaluate("document.querySelector('.grid.dashboard').getBoundingClientRect().width / innerWidth"))
    screenshot(tools, args, "watch-dashboard-wall")
    viewport(tools, LARGE)

    if tools.evaluate("!!document.querySelector('#problems .more a')"):
        tools.forget()
        click(tools, "#problems .more a")
        tools.wait_for("Page.loadEventFired", "the hosts that need attention")
        wait_until(tools, ROWS + ".length > 0", "the hosts that need attention")
        report("more-url", tools.evaluate("location.pathname + location.search"))
        report("more-range", texts(tools, "#list .range")[0])

    # Relative times move while the data stays.
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events")
    first = "document.querySelector('#list tbody tr[data-event] td').innerText"
    report("event-age", tools.evaluate(first))
    tools.evaluate("(() => { const now = Date.now.bind(Date); Date.now = () => now() + 600000; })()")
    came(tools, "%s !== %s" % (first, json.dumps(tools.evaluate(first))), "the event's age to move", 20)
    report("event-age-later", tools.evaluate(first))
    shots(tools, args, "watch-events")

    # A notice's link leads to its page from the general page: the admin's,
    # whichever of the accounts' notices came first.
    open_page(tools, args.url + "/admin/general/")
    admin = "[...document.querySelectorAll('#notices li a')].find(a => a.textContent === 'admin')"
    wait_until(tools, "!!" + admin, "a notice with a link to the admin's account")
    tools.evaluate(admin + ".setAttribute('data-pick', '')")
    report("notice-href", tools.evaluate("document.querySelector('#notices li a[data-pick]').href"))
    shots(tools, args, "watch-general")
    tools.forget()
    click(tools, "#notices li a[data-pick]")
    tools.wait_for("Page.loadEventFired", "the notice's page")
    report("notice-path", tools.evaluate("location.pathname + location.search"))
    if came(tools, "(f => !!f && f.value !== '')(document.querySelector('input[name=uname]'))", "the notice's account", 10):
        report("notice-uname", tools.evaluate("document.querySelector('input[name=uname]').value"))

    # A host that does not exist.
    open_page(tools, args.url + "/status/hosts/detail?id=999999")
    report("missing-host-heading", tools.evaluate("(h => h ? h.innerText.trim() : '')(document.querySelector('h1'))"))
    report("missing-host-text", tools.evaluate("document.body.innerText"))
    shots(tools, args, "watch-host-not-found")


if __name__ == "__main__":
    pages.SCENARIOS["watch"] = watch
    pages.__doc__ = __doc__
    sys.exit(pages.main())
