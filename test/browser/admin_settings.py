#!/usr/bin/python3
"""Changes the server's settings through its administration pages, the way
an administrator does, with the browser helpers of login.py and pages.py.

Scenarios:
  settings-change
          the settings page: a report skew the form refuses before posting,
          then new switches, retention ranges and skew saved; the alert
          message page: a sender address it refuses, then a new sender
          saved; the page about the server
  settings-show
          the settings and the sender as the pages show them

The report goes to standard output as pages.py writes it, ending with
page-errors. Exit status 0 when the scenario ran to its end, 1 when the
browser could not be driven (the reason on standard error).
"""

import sys

from login import click, open_page, report
from pages import LARGE, choose, page_arguments, replace_text, report_list, screenshot, sign_in, texts
from pages import viewport, wait_until, walk_pages

SETTINGS_READ = "document.querySelector('#settings [name=defaultskew]').value !== ''"
MESSAGES_READ = "!document.querySelector('#messages').classList.contains('hidden')"


def checked(tools, name):
    return tools.evaluate("document.querySelector('#settings [name=%s]').checked" % name)


def report_settings(tools, prefix):
    for name in ("auditdefaultpassword", "auditmd5password", "versionchecktavro", "versioncheckostrane"):
        report(prefix + name, "on" if checked(tools, name) else "off")
    for name in ("purgeevents", "purgeanalytics", "defaultskew"):
        report(prefix + name, tools.evaluate("document.querySelector('#settings [name=%s]').value" % name))


def change(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/admin/settings/")
    wait_until(tools, SETTINGS_READ, "the settings")
    report_settings(tools, "before-")
    # A skew of 0 is refused beside its field, and nothing is posted.
    replace_text(tools, "#settings [name=defaultskew]", "0")
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#defaultskew-error').innerText !== ''", "the skew's refusal")
    report("skew-error", texts(tools, "#defaultskew-error")[0])
    screenshot(tools, args, "admin-settings-refused")
    click(tools, "#settings [name=auditmd5password]")
    choose(tools, "#settings [name=purgeevents]", args.events)
    choose(tools, "#settings [name=purgeanalytics]", args.analytics)
    replace_text(tools, "#settings [name=defaultskew]", args.skew)
    click(tools, "#save")
    wait_until(tools, "!!document.querySelector('#message.ok')", "the settings to be saved")
    report("saved", texts(tools, "#message")[0])
    screenshot(tools, args, "admin-settings-saved")

    open_page(tools, args.url + "/admin/alert/messages.html")
    wait_until(tools, MESSAGES_READ, "the message settings")
    # The static page draws the admin menu once the settings answered.
    wait_until(tools, "!!document.querySelector('.topbar nav')", "the menu")
    report("menu", "\n".join(tools.evaluate("[...document.querySelectorAll('.topbar nav a')].map(a => a.getAttribute('href'))")))
    replace_text(tools, "#messages [name=senderaddress]", "nobody")
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#senderaddress-error').innerText !== ''", "the address's refusal")
    report("address-error", texts(tools, "#senderaddress-error")[0])
    replace_text(tools, "#messages [name=sendername]", args.sender_name)
    replace_text(tools, "#messages [name=senderaddress]", args.sender_address)
    click(tools, "#save")
    wait_until(tools, "!!document.querySelector('#message.ok')", "the message settings to be saved")
    report("messages-saved", texts(tools, "#message")[0])
    screenshot(tools, args, "admin-messages")

    open_page(tools, args.url + "/admin/general/")
    wait_until(tools, "document.querySelectorAll('#connectors tbody tr').length > 0", "the connectors")
    report_list("server", texts(tools, "#server dd"))
    report_list("connectors", texts(tools, "#connectors tbody tr"))
    screenshot(tools, args, "admin-general")


def show(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/admin/settings/")
    wait_until(tools, SETTINGS_READ, "the settings")
    report_settings(tools, "")
    screenshot(tools, args, "admin-settings-restarted")
    open_page(tools, args.url + "/admin/alert/messages.html")
    wait_until(tools, MESSAGES_READ, "the message settings")
    report("sendername", tools.evaluate("document.querySelector('#messages [name=sendername]').value"))
    report("senderaddress", tools.evaluate("document.querySelector('#messages [name=senderaddress]').value"))


SCENARIOS = {"settings-change": change, "settings-show": show}


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--events", default="6", help="change: the event retention code")
    parser.add_argument("--analytics", default="7", help="change: the analytics retention code")
    parser.add_argument("--skew", default="5", help="change: the report skew")
    parser.add_argument("--sender-name", default="Night shift")
    parser.add_argument("--sender-address", default="alerts@$HOST")
    args = parser.parse_args()
    return walk_pages(args, SCENARIOS[args.scenario])


if __name__ == "__main__":
    sys.exit(main())
