#!/usr/bin/python3
"""A new user's first hour with a running Ostrane, in Debian's headless
chromium, with the browser helpers of login.py and pages.py.

Steps:
  setup     the welcome steps after the first sign-in (new passwords for
            admin and tavro, --new-password; the release checks), then, as
            the admin pages do with the signed-in session, the mail server
            at --mail-port, the chat server at --chat-port and a rule that
            mails --address and messages --chat-address on every failure
  outage    signed in with --password: the events list, the uptime report
            of the hosts and that of the services of --host

The report goes to standard output, one "key: value" line each, as login.py
writes it:
  setup: welcome-path, passwords-text, final-path, mail-servers,
         chat-servers, rules
  outage: events, hosts, services
and page-errors, the uncaught exceptions of the pages' scripts. Screenshots
go to --shots. Exit status 0 when the step ran to its end, 1 when the
browser could not be driven (the reason on standard error).
"""

import json
import sys

from login import DriveError, click, open_page
from pages import first_run, page_arguments, report_list, screenshot, sign_in, texts
from pages import wait_until, walk_pages


def api(tools, method, path, params=None):
    """What the page's own api.js answers for method (getJSON or post), with
    the session and CSRF token of the page shown."""
    result = tools.call(
        "Runtime.evaluate",
        expression="import('/static/js/api.js').then(api => api.%s(%s, %s))"
        % (method, json.dumps(path), json.dumps(params or {})),
        awaitPromise=True,
        returnByValue=True,
    )
    if "exceptionDetails" in result:
        raise DriveError("%s %s refused: %s" % (method, path, result["exceptionDetails"]))
    return result["result"].get("value")


def setup(tools, args):
    args.scenario = "end-to-end"
    first_run(tools, args)
    screenshot(tools, args, "end-to-end-dashboard")
    open_page(tools, args.url + "/admin/alert/servers.html")
    api(tools, "post", "/admin/alert/mail/create",
        {"hostname": "127.0.0.1", "port": args.mail_port, "enableSSL": 0, "enableAuthentication": 0})
    api(tools, "post", "/admin/alert/jabber/create",
        {"hostname": "localhost", "port": args.chat_port, "username": args.chat_user,
         "password": args.chat_password})
    open_page(tools, args.url + "/admin/alert/servers.html")
    wait_until(tools, "document.querySelectorAll('tbody tr').length >= 2", "the servers")
    report_list("mail-servers", [s["hostname"] + ":" + str(s["port"])
                                 for s in api(tools, "getJSON", "/admin/alert/mail/list")])
    report_list("chat-servers", [s["hostname"] + ":" + str(s["port"])
                                 for s in api(tools, "getJSON", "/admin/alert/jabber/list")])
    screenshot(tools, args, "end-to-end-servers")
    # Any failing event, whatever its host, service or kind.
    api(tools, "post", "/admin/alerts/create", {
        "description": args.rule, "operator": "0", "rulerowscount": 1, "states0": ["1"],
        "actionrowscount": 2,
        "action0": 1, "repetition0": 0, "timeout0": -1, "targets0": [args.address],
        "action1": 3, "repetition1": 0, "timeout1": -1, "targets1": [args.chat_address],
    })
    open_page(tools, args.url + "/admin/alerts/")
    wait_until(tools, "document.querySelectorAll('#rules tbody tr[data-rule]').length > 0", "the rule")
    report_list("rules", texts(tools, "#rules tbody tr[data-rule]"))
    screenshot(tools, args, "end-to-end-rule")


def outage(tools, args):
    args.scenario = "end-to-end"
    sign_in(tools, args, args.user, args.password)
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events")
    report_list("events", texts(tools, "#list tbody tr[data-event]"))
    screenshot(tools, args, "end-to-end-events")
    open_page(tools, args.url + "/reports/uptime/?range=10")
    wait_until(tools, "document.querySelectorAll('#uptime-table tbody tr a').length > 0", "the uptime report")
    report_list("hosts", texts(tools, "#uptime-table tbody tr"))
    found = tools.evaluate(
        "(() => { const a = [...document.querySelectorAll('#uptime-table tbody tr a')]"
        ".find(a => a.innerText.trim() === %s); if (a) a.dataset.chosen = '1'; return !!a; })()"
        % json.dumps(args.host)
    )
    if not found:
        raise DriveError("the uptime report has no link to %s" % args.host)
    tools.forget()
    click(tools, "#uptime-table a[data-chosen]")
    tools.wait_for("Page.loadEventFired", "the host's uptime page")
    wait_until(tools, "document.querySelectorAll('#uptime-table tbody tr').length > 0", "the services' uptime")
    report_list("services", texts(tools, "#uptime-table tbody tr"))
    screenshot(tools, args, "end-to-end-uptime")


STEPS = {"setup": setup, "outage": outage}


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--step", required=True, choices=sorted(STEPS))
    parser.add_argument("--new-password", help="setup: the new passwords of admin and tavro")
    parser.add_argument("--mail-port", type=int, help="setup: the mail server's port on 127.0.0.1")
    parser.add_argument("--chat-port", type=int, help="setup: the chat server's port on localhost")
    parser.add_argument("--chat-user", help="setup: the server's chat account")
    parser.add_argument("--chat-password", help="setup: its password")
    parser.add_argument("--rule", help="setup: the name of the alert rule")
    parser.add_argument("--address", help="setup: where the rule mails")
    parser.add_argument("--chat-address", help="setup: where the rule sends instant messages")
    parser.add_argument("--host", help="outage: the host whose services' uptime to open")
    args = parser.parse_args()
    # A failed step's screenshot is end-to-end-failed.
    args.scenario = "end-to-end"
    return walk_pages(args, STEPS[args.step])


if __name__ == "__main__":
    sys.exit(main())
