#!/usr/bin/python3
"""Administers the hosts of a running Ostrane the way a person does, with the
browser and helpers of pages.py.

Scenario:
  admin-hosts  the hosts list filtered by name, one host's edit form refused
               in the page and by the server, then saved with a new agent
               password (--password-of-agent) and a description
               (--description), its connection test, and a host deleted
               from the list after the confirmation
  admin-hosts-events  the events list, every event shown

The report goes to standard output as pages.py writes it.
"""

import json
import sys

import pages
from pages import LARGE, click, open_page, report, report_list, screenshot, sign_in, texts, type_into, viewport, wait_until

ROWS = "document.querySelectorAll('#hosts tbody tr[data-host]')"


def set_value(tools, selector, value):
    tools.evaluate("document.querySelector(%s).value = %s" % (json.dumps(selector), json.dumps(value)))


def admin_hosts(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/admin/hosts/")
    wait_until(tools, ROWS + ".length >= 3", "the hosts")
    report_list("hosts", texts(tools, "#hosts tbody tr[data-host]"))
    report("counts", texts(tools, "#counts")[0])
    screenshot(tools, args, "admin-hosts")
    type_into(tools, "input[name=hostpattern]", args.host)
    wait_until(tools, ROWS + ".length === 1 && location.search.includes('hostpattern=')", "the filtered hosts")
    report_list("filtered", texts(tools, "#hosts tbody tr[data-host]"))
    report("filtered-url", tools.evaluate("location.pathname + location.search"))

    tools.forget()
    click(tools, "#hosts tbody tr[data-host] td a")
    tools.wait_for("Page.loadEventFired", "the host's edit form")
    wait_until(tools, "document.querySelector('#hostname').value !== ''", "the host's settings")
    wait_until(tools, "document.querySelectorAll('#services input[name=service]').length > 0", "the services")
    report("edit-path", tools.evaluate("location.pathname"))
    report_list("services", texts(tools, "#services tr"))

    # Refused in the page: the name is required.
    name = tools.evaluate("document.querySelector('#hostname').value")
    set_value(tools, "#hostname", "")
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#hostname-error').innerText.trim() !== ''", "the name's error")
    report("hostname-error", texts(tools, "#hostname-error")[0])

    # Refused by the server: the agent has no password stored yet.
    set_value(tools, "#hostname", name)
    set_value(tools, "#tavrouser", "agent")
    set_value(tools, "#description", args.note)
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#tavropassword-error').innerText.trim() !== ''", "the server's refusal")
    report("password-error", texts(tools, "#tavropassword-error")[0])
    screenshot(tools, args, "admin-host-refused")

    type_into(tools, "#tavropassword", args.new_password)
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#message').innerText.includes('Saved')", "the save")
    report("message", texts(tools, "#message")[0])
    report("password-field", tools.evaluate("document.querySelector('#tavropassword').value"))

    click(tools, "#test")
    wait_until(
        tools,
        "(t => t !== '' && !t.startsWith('Testing'))(document.querySelector('#test-result').innerText.trim())",
        "the connection test",
    )
    report("test-result", texts(tools, "#test-result")[0])
    screenshot(tools, args, "admin-host")

    open_page(tools, args.url + "/admin/hosts/")
    wait_until(tools, ROWS + ".length >= 3", "the hosts again")
    tools.evaluate("window.confirm = (text) => { window.asked = text; return true; }")
    click(tools, "#hosts tbody tr[data-host]:last-child button")
    wait_until(tools, ROWS + ".length === 2", "the host's delete")
    report("confirm-asked", tools.evaluate("window.asked"))
    report_list("after-delete", texts(tools, "#hosts tbody tr[data-host]"))
    report("after-message", texts(tools, "#message")[0])
    screenshot(tools, args, "admin-hosts-deleted")


def admin_hosts_events(tools, args):
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/reports/events/?active=all")
    wait_until(tools, "document.querySelectorAll('#list tbody tr[data-event]').length > 0", "the events")
    report_list("events", texts(tools, "#list tbody tr[data-event]"))


if __name__ == "__main__":
    pages.SCENARIOS["admin-hosts"] = admin_hosts
    pages.SCENARIOS["admin-hosts-events"] = admin_hosts_events
    pages.__doc__ = __doc__
    sys.exit(pages.main())
