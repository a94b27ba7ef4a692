#!/usr/bin/python3
"""Walks the pages of a running Ostrane as users who are no administrators,
with the browser and helpers of pages.py.

Scenario:
  rights  as --user (a role grants him View and Service Actions on the host
          --host-id): his name in the top bar leads to his account; the
          host's page lists its services worst first and offers the service
          actions, and an action is sent after the confirmation; a host
          outside his rights (--other-id), a missing event (--event-id), the
          administrators' pages and the uptime of the other host each show
          one clear state. Then as --viewer (View only on the same host):
          the host's page offers no action.
  states  addresses that name what does not exist, what the user may not
          see, or that hold a value no page takes, first as the
          administrator --user, then as --viewer: each shows one state, no
          exception's text and no Save button, and asks the server nothing
          more (waits of two seconds and more run at once, so that a retry
          would show); --other-id is a host the viewer may not see and
          --admin-id the administrator's account. A custom range of the
          analytics or the uptime page without its bounds shows no such
          state: it asks for them.

Screenshots of each page touched, in light, in dark and at a phone's width.
The report goes to standard output as pages.py writes it.
"""

import sys
import time

import pages
from pages import LARGE, PHONE, click, open_page, report, report_list, screenshot, sign_in, texts, viewport, wait_until

SERVICES = "document.querySelectorAll('#services tbody tr[data-service]')"
SHOWN_FORM = "(f => !!f && !f.classList.contains('hidden'))(document.querySelector('#action-form'))"


def shots(tools, args, name):
    """The page as it stands: light, dark, then light at a phone's width."""
    for scheme, size, suffix in (("light", LARGE, ""), ("dark", LARGE, "-dark"), ("light", PHONE, "-phone")):
        viewport(tools, size)
        tools.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
        screenshot(tools, args, name + suffix)
    viewport(tools, LARGE)


def heading(tools):
    return tools.evaluate("(h => h ? h.innerText.trim() : '')(document.querySelector('main h1, body h1'))")


def report_state(tools, key, url):
    """The heading and text of a page that has nothing to show but its state."""
    open_page(tools, url)
    wait_until(tools, "document.readyState === 'complete'", key)
    report(key + "-heading", heading(tools))
    report(key + "-text", tools.evaluate("document.body.innerText"))


# Keeps the addresses the page asks for; a wait of two seconds or more (a
# refresh, a retry) runs at once, so that a page that would ask again does
# so at once.
COUNT_AND_HURRY = """
window.__asked = [];
{
  const fetchFirst = window.fetch.bind(window);
  window.fetch = (...args) => { window.__asked.push(String(args[0])); return fetchFirst(...args); };
  const timeoutFirst = window.setTimeout.bind(window);
  window.setTimeout = (task, ms, ...rest) => timeoutFirst(task, ms >= 2000 ? 50 : ms, ...rest);
}
"""

SAVE_SHOWN = (
    "[...document.querySelectorAll('button, input[type=submit]')]"
    ".filter(b => b.offsetParent !== null && /save/i.test(b.innerText || b.value)).length"
)


def final_state(tools, key, url):
    """Opens url; reports the state it shows, whether any text of the page
    names an exception, the Save buttons shown, and the requests the page
    repeated until two seconds after its state showed."""
    open_page(tools, url)
    wait_until(tools, "!!document.querySelector('.page-state')", key + "'s state")
    time.sleep(2)
    report(key + "-heading", heading(tools))
    report(key + "-text", tools.evaluate("document.body.innerText"))
    report(key + "-exception", tools.evaluate("document.documentElement.outerHTML.includes('Exception')"))
    report(key + "-save", tools.evaluate(SAVE_SHOWN))
    report(key + "-asked-again", tools.evaluate(
        "(a => a.filter((one, i) => a.indexOf(one) !== i).join(' '))(window.__asked || [])"))
    report(key + "-path", tools.evaluate("location.pathname + location.search"))


def states(tools, args):
    tools.call("Page.addScriptToEvaluateOnNewDocument", source=COUNT_AND_HURRY)
    url = args.url
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    for key, path in (
        ("admin-deleted-host", "/admin/hosts/edit?id=999999"),
        ("admin-missing-user", "/admin/users/edit?id=999999"),
        ("admin-user-bad-id", "/admin/users/edit?id=abc"),
        ("admin-user-negative-id", "/admin/users/edit?id=-1"),
        ("admin-host-bad-id", "/admin/hosts/edit?id=abc"),
        ("admin-event-bad-id", "/reports/events/details?id=abc"),
        ("admin-uptime-no-id", "/reports/uptime/host/"),
        ("admin-bad-sort", "/status/hosts/?sort=bogus"),
        ("admin-bad-events-sort", "/reports/events/?sort=bogus"),
        ("admin-bad-results", "/status/hosts/?results=abc"),
        ("admin-huge-results", "/status/hosts/?results=99999999999"),
        ("admin-bad-led", "/status/hosts/?led=abc"),
        ("admin-bad-events-start", "/reports/events/?startindex=abc"),
        ("admin-analytics-bad-range", "/reports/analytics/?range=99&hostid=" + args.other_id),
        ("admin-analytics-bad-from", "/reports/analytics/?range=11&from=abc&to=2026-01-02T00:00&hostid=" + args.other_id),
        ("admin-analytics-bad-to", "/reports/analytics/?range=11&from=2026-01-01T00:00&to=abc&hostid=" + args.other_id),
        ("admin-analytics-bad-bounds", "/reports/analytics/?range=11&from=abc&to=abc&hostid=" + args.other_id),
        ("admin-analytics-bad-host", "/reports/analytics/?hostid=abc"),
        ("admin-analytics-bad-group", "/reports/analytics/?hostgroupid=abc"),
        ("admin-analytics-missing-host", "/reports/analytics/?hostid=999999"),
        ("admin-analytics-missing-group", "/reports/analytics/?hostgroupid=999999"),
        ("admin-uptime-bad-range", "/reports/uptime/?range=99"),
        ("admin-uptime-bad-from", "/reports/uptime/?range=11&from=abc&to=2026-01-02"),
        ("admin-uptime-bad-to", "/reports/uptime/?range=11&from=2026-01-01&to=abc"),
        ("admin-uptime-host-bad-range", "/reports/uptime/host/" + args.other_id + "?range=99"),
    ):
        final_state(tools, key, url + path)
        if key == "admin-deleted-host":
            shots(tools, args, "states-deleted-host")
        if key == "admin-analytics-bad-bounds":
            shots(tools, args, "states-analytics-bad-bounds")
    # A custom range without its bounds asks for them: no final state. The
    # data's own names for the bounds are none of the page's.
    for key, path in (
        ("admin-analytics-no-bounds", "/reports/analytics/?range=11&hostid=" + args.other_id),
        ("admin-analytics-data-bounds", "/reports/analytics/?range=11&timefrom=abc&timeto=abc&hostid=" + args.other_id),
        ("admin-analytics-no-end", "/reports/analytics/?range=11&from=2026-01-01T00:00&hostid=" + args.other_id),
    ):
        open_page(tools, url + path)
        wait_until(tools, "!!document.querySelector('.page-state') || document.querySelector('#counted').innerText.trim() !== ''",
                   key + "'s state")
        report(key + "-state", tools.evaluate("document.querySelectorAll('.page-state').length"))
        report(key + "-counted", tools.evaluate("document.querySelector('#counted') ? document.querySelector('#counted').innerText : ''"))
    # The uptime page likewise; the ranges it offers make their report.
    for key, path in (
        ("admin-uptime-no-bounds", "/reports/uptime/?range=11"),
        ("admin-uptime-no-end", "/reports/uptime/?range=11&from=2026-01-01"),
        ("admin-uptime-bounds", "/reports/uptime/?range=11&from=2026-01-01&to=2026-01-02"),
        ("admin-uptime-week", "/reports/uptime/?range=4"),
        ("admin-uptime-host-today", "/reports/uptime/host/" + args.other_id + "?range=0"),
    ):
        open_page(tools, url + path)
        wait_until(tools, "!!document.querySelector('.page-state') || document.querySelector('#message').innerText.trim() !== ''"
                   " || document.querySelector('#totals').innerText.trim() !== ''", key + "'s state")
        report(key + "-state", tools.evaluate("document.querySelectorAll('.page-state').length"))
        report(key + "-message", tools.evaluate("document.querySelector('#message') ? document.querySelector('#message').innerText : ''"))
        report(key + "-totals", tools.evaluate("document.querySelector('#totals') ? document.querySelector('#totals').innerText : ''"))
    # A page the server refuses has no top bar to log out from; the logout
    # opens the login page, which is asked nothing while it loads.
    open_page(tools, url + "/index.csp")
    wait_until(tools, "!!document.querySelector('.topbar .logout')", "the dashboard's top bar")
    tools.forget()
    click(tools, ".topbar .logout")
    tools.wait_for("Page.loadEventFired", "the login page after logout")
    wait_until(tools, "!!document.querySelector('form input[name=y_username]')", "the login form after logout")
    sign_in(tools, args, args.viewer, args.viewer_password)
    for key, path in (
        ("viewer-other-user", "/admin/users/edit?id=" + args.admin_id),
        ("viewer-messages", "/admin/alert/messages.html"),
        ("viewer-servers", "/admin/alert/servers.html"),
        ("viewer-other-events", "/reports/events/?hostid=" + args.other_id),
        ("viewer-uptime-no-id", "/reports/uptime/host/"),
        ("viewer-bad-sort", "/status/hosts/?sort=bogus"),
        ("viewer-bad-start", "/status/hosts/?startindex=abc"),
        ("viewer-event-bad-id", "/reports/events/details?id=-1"),
        ("viewer-analytics-bad-host", "/reports/analytics/?hostid=abc"),
        ("viewer-analytics-other-host", "/reports/analytics/?hostid=" + args.other_id),
        ("viewer-analytics-missing-host", "/reports/analytics/?hostid=999999"),
        ("viewer-uptime-bad-range", "/reports/uptime/?range=99"),
        ("viewer-uptime-bad-from", "/reports/uptime/?range=11&from=abc"),
    ):
        final_state(tools, key, url + path)
        if key == "viewer-other-events":
            shots(tools, args, "states-other-events")


def rights(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)

    # The name in the top bar leads to the account page.
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelector('.topbar .user').innerText.trim() !== ''", "the user's name")
    link = tools.evaluate("document.querySelector('.topbar .user').tagName")
    report("user-link", link)
    if link == "A":
        tools.forget()
        click(tools, ".topbar .user")
        tools.wait_for("Page.loadEventFired", "the account page")
        wait_until(tools, "!!document.querySelector('input[name=uname]') && document.querySelector('input[name=uname]').value !== ''", "the account")
        report("account-path", tools.evaluate("location.pathname + location.search"))
        report("account-uname", tools.evaluate("document.querySelector('input[name=uname]').value"))
        report("account-heading", heading(tools))
        shots(tools, args, "rights-account")

    # The host he may act on: worst first, and the actions.
    open_page(tools, args.url + "/status/hosts/detail?id=" + args.host_id)
    wait_until(tools, SERVICES + ".length >= 3", "the services")
    report_list("services", texts(tools, "#services tbody tr[data-service]"))
    report("services-url", tools.evaluate("location.pathname + location.search"))
    offered = tools.evaluate(SHOWN_FORM)
    report("actions-offered", offered)
    if offered:
        tools.evaluate("window.confirm = (text) => { window.asked = text; return true; }")
        click(tools, "#services input[type=checkbox][value=webserver]")
        tools.evaluate(
            "(() => { const s = document.querySelector('#action'); s.value = 'restart';"
            " s.dispatchEvent(new Event('change', {bubbles: true})); })()"
        )
        click(tools, "#action-form button[type=submit]")
        wait_until(
            tools,
            "document.querySelector('#message').innerText.includes('asked')"
            " || document.querySelector('#action-error').innerText.trim() !== ''",
            "the action's answer",
        )
        report("confirm-asked", tools.evaluate("window.asked"))
        report("action-message", texts(tools, "#message")[0])
        report("action-error", texts(tools, "#action-error")[0])
    shots(tools, args, "rights-host")

    # One clear state for what he may not see or what does not exist.
    report_state(tools, "other-host", args.url + "/status/hosts/detail?id=" + args.other_id)
    shots(tools, args, "rights-not-allowed")
    report_state(tools, "other-uptime", args.url + "/reports/uptime/host/" + args.other_id)
    report_state(tools, "admin-hosts", args.url + "/admin/hosts/")
    report_state(tools, "admin-settings", args.url + "/admin/settings/")
    open_page(tools, args.url + "/reports/events/details?id=" + args.event_id)
    wait_until(
        tools,
        "!!document.querySelector('.page-state') || !document.querySelector('#message').classList.contains('hidden')",
        "the missing event's state",
    )
    report("event-heading", heading(tools))
    report("event-text", tools.evaluate("document.body.innerText"))
    shots(tools, args, "rights-event-not-found")

    # The viewer may only look.
    click(tools, ".topbar .logout")
    wait_until(tools, "!!document.querySelector('form input[name=y_username]')", "the login form after logout")
    sign_in(tools, args, args.viewer, args.viewer_password)
    open_page(tools, args.url + "/status/hosts/detail?id=" + args.host_id)
    wait_until(tools, SERVICES + ".length >= 3", "the viewer's services")
    report("viewer-actions-offered", tools.evaluate(SHOWN_FORM))
    report("viewer-checkboxes", tools.evaluate("document.querySelectorAll('#services input[type=checkbox]').length"))


if __name__ == "__main__":
    walks = {"rights": rights, "states": states}
    pages.__doc__ = __doc__
    parser = pages.page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(walks))
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--viewer-password", required=True)
    parser.add_argument("--host-id")
    parser.add_argument("--other-id", required=True)
    parser.add_argument("--event-id")
    parser.add_argument("--admin-id")
    args = parser.parse_args()
    sys.exit(pages.walk_pages(args, walks[args.scenario]))
