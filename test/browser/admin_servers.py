#!/usr/bin/python3
"""Keeps the mail servers of a running Ostrane through its mail and chat
servers page, as an administrator does, with the headless chromium of
login.py and the page helpers of pages.py.

The walk: sign in, open the page from the admin menu, try to save an empty
form, fill in the mail server at --mail-port, test it, save it, open it
again and test it at --dead-port, then delete it after the confirmation.
Screenshots go into --shots. It judges nothing: the report (one "key:
value" line each, as login.py writes it) says what the browser showed:
  menu-link        where the admin menu's "Mail & chat" entry leads
  mail-empty, chat-empty  the empty lists
  refused          the field errors of the empty form
  test-result      the result of the test of the mail server
  saved-message, saved-rows  the message and the list after saving
  edit-title, edit-password  the form of the saved server
  dead-result      the result of the test at the dead port
  deleted-message, deleted-rows  the message and the list after deleting
  page-errors      the uncaught exceptions of the page's scripts

Exit status 0 when the walk ran to its end, 1 when the browser could not be
driven (the reason on standard error).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

import websocket

from login import (
    STARTUP_SECONDS,
    DevTools,
    DriveError,
    browser_command,
    browser_environment,
    click,
    center_of,
    debugging_port,
    die_with_parent,
    end,
    open_page,
    page_socket_url,
    report,
    shown,
)
from pages import LARGE, report_list, screenshot, sign_in, texts, type_into, viewport, wait_until, watch_errors

PAGE = "/admin/alert/servers.html"


def text_of(tools, selector):
    return tools.evaluate(
        "(document.querySelector(%s) || {innerText: ''}).innerText.replace(/\\s+/g, ' ').trim()"
        % json.dumps(selector)
    )


def replace_text(tools, selector, text):
    tools.evaluate("document.querySelector(%s).value = ''" % json.dumps(selector))
    type_into(tools, selector, text)


def click_confirming(tools, selector):
    """Clicks what asks for a confirmation, and confirms it."""
    x, y = center_of(tools, selector)
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    tools.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", clickCount=1)
    # The release waits for the dialog it opens: it is sent without waiting.
    tools.next_id += 1
    tools.ws.send(
        json.dumps(
            {
                "id": tools.next_id,
                "method": "Input.dispatchMouseEvent",
                "params": {"type": "mouseReleased", "x": x, "y": y, "button": "left", "clickCount": 1},
            }
        )
    )
    dialog = tools.wait_for("Page.javascriptDialogOpening", "the confirmation")
    report("confirmation", dialog["params"].get("message", ""))
    tools.call("Page.handleJavaScriptDialog", accept=True)


def walk(tools, args):
    sign_in(tools, args, args.user, args.password)
    report("menu-link", tools.evaluate(
        "(() => { const a = [...document.querySelectorAll('.nav a')].find(a => a.textContent === 'Mail & chat');"
        " return a ? new URL(a.href).pathname : ''; })()"))
    tools.forget()
    open_page(tools, args.url + PAGE)
    wait_until(tools, "!document.querySelector('#mail').classList.contains('hidden')", "the mail servers")
    report("mail-empty", text_of(tools, "#mail tbody"))
    report("chat-empty", text_of(tools, "#chat tbody"))

    click(tools, "#mail .add")
    wait_until(tools, "!document.querySelector('#mail form').classList.contains('hidden')", "the form")
    replace_text(tools, "#mail input[name=port]", "")
    click(tools, "#mail button[type=submit]")
    wait_until(tools, "!!document.querySelector('#mail .field-error').textContent", "the form's refusal")
    report_list("refused", [t for t in texts(tools, "#mail .field-error") if t])
    screenshot(tools, args, "admin-servers-refused")

    type_into(tools, "#mail input[name=hostname]", "127.0.0.1")
    replace_text(tools, "#mail input[name=port]", str(args.mail_port))
    # The local mail server speaks in clear.
    click(tools, "#mail input[name=enableSSL]")
    click(tools, "#mail button.test")
    wait_until(tools, "/works|failed/.test(document.querySelector('#mail .test-result').textContent)", "the test")
    report("test-result", text_of(tools, "#mail .test-result"))
    screenshot(tools, args, "admin-servers-test")

    click(tools, "#mail button[type=submit]")
    wait_until(tools, "document.querySelector('#message').classList.contains('ok')", "the saved server")
    wait_until(tools, "!!document.querySelector('#mail tbody td.actions')", "the saved server's row")
    report("saved-message", text_of(tools, "#message"))
    report_list("saved-rows", texts(tools, "#mail tbody tr"))
    screenshot(tools, args, "admin-servers-saved")

    click(tools, "#mail tbody td.actions button")
    wait_until(tools, "!document.querySelector('#mail form').classList.contains('hidden')", "the server's form")
    report("edit-title", text_of(tools, "#mail .form-title"))
    report("edit-password", tools.evaluate("document.querySelector('#mail input[name=password]').value"))
    replace_text(tools, "#mail input[name=port]", str(args.dead_port))
    click(tools, "#mail button.test")
    wait_until(tools, "/works|failed/.test(document.querySelector('#mail .test-result').textContent)", "the test")
    report("dead-result", text_of(tools, "#mail .test-result"))
    click(tools, "#mail button.cancel")

    click_confirming(tools, "#mail tbody td.actions button:last-child")
    wait_until(tools, "!!document.querySelector('#mail tbody td.empty')", "the emptied list")
    report("deleted-message", text_of(tools, "#message"))
    report("deleted-rows", text_of(tools, "#mail tbody"))
    screenshot(tools, args, "admin-servers-deleted")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True, help="the server, as http://127.0.0.1:PORT")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mail-port", type=int, required=True, help="the local mail server")
    parser.add_argument("--dead-port", type=int, required=True, help="a port nothing listens on")
    parser.add_argument("--shots", required=True, help="the directory of the screenshots")
    parser.add_argument("--profile", required=True, help="the browser's private profile directory")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    args.scenario = "admin-servers"
    os.makedirs(args.shots, exist_ok=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    browser = subprocess.Popen(
        browser_command(args.chromium, args.profile),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(args.profile, "chromium.log"), "wb"),
        env=browser_environment(args.profile),
        preexec_fn=die_with_parent,
    )
    tools = None
    try:
        deadline = time.monotonic() + STARTUP_SECONDS
        port = debugging_port(args.profile, browser, deadline)
        tools = DevTools(page_socket_url(port, deadline))
        tools.call("Page.enable")
        tools.call("Runtime.enable")
        viewport(tools, LARGE)
        errors = watch_errors(tools)
        walk(tools, args)
        report_list("page-errors", sorted(set(errors())))
        return 0
    except (DriveError, OSError, websocket.WebSocketException) as e:
        print("admin_servers.py: %s" % e, file=sys.stderr)
        try:
            if tools:
                path, text = shown(tools)
                print("admin_servers.py: the page was %s:\n%s" % (path, text), file=sys.stderr)
                screenshot(tools, args, "admin-servers-failed")
        except Exception:
            pass
        return 1
    finally:
        if tools:
            try:
                tools.close()
            except Exception:
                pass
        end(browser)


if __name__ == "__main__":
    sys.exit(main())
