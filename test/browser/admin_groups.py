#!/usr/bin/python3
"""An administrator puts some of the reporting hosts in a new host group
and makes a role that lets a second user view only that group; then the
second user signs in and looks at the host status list. Drives Debian's
headless chromium through the helpers of login.py and pages.py.

The report goes to standard output, one "key: value" line each: what the
groups and roles pages listed after each change, the hosts the second user
saw, and page-errors, the uncaught exceptions of the pages' scripts. With
--twins it only reports how the host list, the dashboard's hosts and
events, the events' rows and host chooser, the analytics' host chooser, the
uptime report, the administration's host list and the group, role and rule
editors show hosts that share a name. Exit status 0 when the walk ran to its end, 1 when
the browser could not be driven (the reason on standard error).
"""

import json
import sys

from login import DriveError, click, open_page, report
from pages import page_arguments, report_list, screenshot, sign_in, texts, type_into, wait_until, walk_pages


def click_label(tools, within, text):
    """Clicks the checkbox label under within whose text holds text."""
    found = tools.evaluate(
        "(() => { const l = [...document.querySelectorAll(%s)].find(e => e.innerText.includes(%s));"
        " if (!l) return false; l.setAttribute('data-pick', ''); return true; })()"
        % (json.dumps(within + " label"), json.dumps(text))
    )
    if not found:
        raise DriveError("no choice %s under %s" % (text, within))
    click(tools, "[data-pick] input")
    tools.evaluate("document.querySelector('[data-pick]').removeAttribute('data-pick')")


def add_group(tools, args):
    open_page(tools, args.url + "/admin/groups/")
    wait_until(tools, "!!document.querySelector('#groups table, #groups .empty')", "the host groups")
    # The form refuses an empty name before anything is posted.
    click(tools, "#create button[type=submit]")
    report("empty-name", texts(tools, "#create .field-error")[0])
    type_into(tools, "#new-name", args.group)
    click(tools, "#create button[type=submit]")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')"
               " && document.querySelectorAll('#hosts input').length > 0", "the group editor")
    for host in args.member:
        click_label(tools, "#hosts", host)
    click(tools, "#edit button[type=submit]")
    wait_until(tools, "[...document.querySelectorAll('#groups tbody tr')].some(r => r.innerText.includes(%s)"
               " && r.innerText.includes(%s))" % (json.dumps(args.group), json.dumps(args.member[0])), "the saved group")
    report_list("groups", texts(tools, "#groups tbody tr"))
    # A second group of the same name is refused on the page.
    type_into(tools, "#new-name", args.group)
    click(tools, "#create button[type=submit]")
    report("taken-name", texts(tools, "#create .field-error")[0])
    screenshot(tools, args, "admin-groups")


def add_role(tools, args):
    open_page(tools, args.url + "/admin/roles/")
    wait_until(tools, "document.querySelectorAll('#roles tbody tr').length > 0", "the roles")
    click(tools, "#new")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')", "the role editor")
    type_into(tools, "#role-name", args.role)
    type_into(tools, "#role-description", "Sees the web servers")
    click(tools, "#add-row")
    # A row without a right is refused before anything is posted.
    click(tools, "#edit button[type=submit]")
    report("no-right", texts(tools, "#edit .field-error")[0])
    tools.evaluate(
        "(() => { const s = document.querySelector('#rows select[name=hostgroups]'); s.focus();"
        " for (const o of s.options) o.selected = o.text === %s;"
        " s.dispatchEvent(new Event('change', {bubbles: true})); })()" % json.dumps(args.group)
    )
    click_label(tools, "#rows", "View")
    click_label(tools, "#members", args.viewer)
    screenshot(tools, args, "admin-roles-editor")
    click(tools, "#edit button[type=submit]")
    wait_until(tools, "[...document.querySelectorAll('#roles tbody tr')].some(r => r.innerText.includes(%s)"
               " && r.innerText.includes(%s))" % (json.dumps(args.role), json.dumps(args.viewer)), "the saved role")
    report_list("roles", texts(tools, "#roles tbody tr"))
    # The administrators' role keeps its switch on.
    report("admin-switch", tools.evaluate(
        "(() => { const r = [...document.querySelectorAll('#roles tbody tr')].find(r => r.cells[0].innerText.startsWith('admin'));"
        " const b = r.querySelector('input[type=checkbox]'); return b.checked + ' ' + b.disabled; })()"))
    screenshot(tools, args, "admin-roles")


def view_as_second_user(tools, args):
    tools.call("Network.clearBrowserCookies")
    sign_in(tools, args, args.viewer, args.viewer_password)
    open_page(tools, args.url + "/status/hosts/")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-host]').length > 0", "the hosts")
    report_list("viewer-hosts", texts(tools, "#list tbody tr[data-host] a"))
    report("viewer-menu", " ".join(texts(tools, ".nav > a, .nav summary")))
    screenshot(tools, args, "admin-groups-viewer")


def walk(tools, args):
    sign_in(tools, args, args.user, args.password)
    add_group(tools, args)
    add_role(tools, args)
    view_as_second_user(tools, args)


def options(tools, selector):
    return tools.evaluate("[...document.querySelectorAll(%s)].map(o => o.text)" % json.dumps(selector + " option"))


def twins(tools, args):
    """What the lists and choosers show of hosts that share a name."""
    sign_in(tools, args, args.user, args.password)
    open_page(tools, args.url + "/status/hosts/?sort=hostname&dir=asc")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-host]').length > 2", "the hosts")
    report_list("status-list", texts(tools, "#list tbody tr[data-host] a"))
    open_page(tools, args.url + "/index.csp")
    wait_until(tools, "document.querySelectorAll('#problems tbody tr').length > 3"
               " && document.querySelectorAll('#events li').length > 4", "the dashboard's hosts and events")
    report_list("dashboard-problems", texts(tools, "#problems tbody tr td:nth-child(2)"))
    report_list("dashboard-events", texts(tools, "#events li > a"))
    screenshot(tools, args, "twins-dashboard")
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#filters select[name=hostid] option').length > 3"
               " && document.querySelectorAll('#list tbody tr[data-event]').length > 4", "the hosts to choose and the events")
    report_list("events-hosts", options(tools, "#filters select[name=hostid]"))
    report_list("events-rows", texts(tools, "#list tbody tr[data-event] td:nth-child(3)"))
    screenshot(tools, args, "twins-events")
    open_page(tools, args.url + "/reports/analytics/")
    wait_until(tools, "document.querySelectorAll('#filters select[name=hostid] option').length > 3", "the hosts to chart")
    report_list("analytics-hosts", options(tools, "#filters select[name=hostid]"))
    open_page(tools, args.url + "/reports/uptime/")
    wait_until(tools, "document.querySelectorAll('#uptime-table tbody tr').length > 3", "the uptime report")
    report_list("uptime-hosts", texts(tools, "#uptime-table tbody tr td:first-child"))
    open_page(tools, args.url + "/admin/hosts/")
    wait_until(tools, "document.querySelectorAll('#hosts tbody tr[data-host]').length > 3", "the administration's hosts")
    report_list("admin-hosts", texts(tools, "#hosts tbody tr[data-host] td:first-child"))
    screenshot(tools, args, "twins-admin-hosts")
    open_page(tools, args.url + "/admin/groups/")
    wait_until(tools, "!!document.querySelector('#groups table, #groups .empty')", "the host groups")
    type_into(tools, "#new-name", args.group)
    click(tools, "#create button[type=submit]")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')"
               " && document.querySelectorAll('#hosts input').length > 2", "the group editor")
    report_list("group-hosts", texts(tools, "#hosts label"))
    screenshot(tools, args, "twins-groups")
    open_page(tools, args.url + "/admin/roles/")
    wait_until(tools, "document.querySelectorAll('#roles tbody tr').length > 0", "the roles")
    click(tools, "#new")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')", "the role editor")
    click(tools, "#add-row")
    report_list("role-hosts", options(tools, "#rows select[name=hosts]"))
    open_page(tools, args.url + "/admin/alerts/")
    wait_until(tools, "!document.querySelector('#new-rule').classList.contains('hidden')", "the rules")
    click(tools, "#new-rule")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')", "the rule editor")
    if not tools.evaluate("!!document.querySelector('#conditions select[name=hosts]')"):
        click(tools, "#add-condition")
    wait_until(tools, "!!document.querySelector('#conditions select[name=hosts]')", "a condition")
    report_list("rule-hosts", tools.evaluate(
        "[...document.querySelector('#conditions select[name=hosts]').options].map(o => o.text)"))


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--twins", action="store_true", help="only look at the hosts that share a name")
    parser.add_argument("--viewer", help="the second user")
    parser.add_argument("--viewer-password")
    parser.add_argument("--group", required=True, help="the name of the new group")
    parser.add_argument("--member", action="append", help="a host of the group")
    parser.add_argument("--role", help="the name of the new role")
    args = parser.parse_args()
    args.scenario = "admin-groups"
    return walk_pages(args, twins if args.twins else walk)


if __name__ == "__main__":
    sys.exit(main())
