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

import json
import sys

from login import center_of, click, open_page, report
from pages import page_arguments, replace_text, report_list, screenshot, sign_in, texts, type_into
from pages import wait_until, walk_pages

PAGE = "/admin/alert/servers.html"


def text_of(tools, selector):
    return tools.evaluate(
        "(document.querySelector(%s) || {innerText: ''}).innerText.replace(/\\s+/g, ' ').trim()"
        % json.dumps(selector)
    )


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
    parser = page_arguments(__doc__)
    parser.add_argument("--mail-port", type=int, required=True, help="the local mail server")
    parser.add_argument("--dead-port", type=int, required=True, help="a port nothing listens on")
    args = parser.parse_args()
    args.scenario = "admin-servers"
    return walk_pages(args, walk)


if __name__ == "__main__":
    sys.exit(main())
