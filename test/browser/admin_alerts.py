#!/usr/bin/python3
"""Creates an alert rule on the alert rules page of a running Ostrane the way
an administrator does, with the browser helpers of login.py and pages.py.

It signs in, opens the alert rules page, starts a new rule and tries to save
it without a name, names it, adds an action that mails --address, sends the
test message from that action, saves the rule, opens it again, and reports what the page
showed at each step:
  empty-list      the rules table before anything was done
  name-error      the editor's complaint about the missing name
  test-output     the answer of the test message as the page shows it
  rules           the rows of the rules table after the save, one a line
  message         the page's message after the save
  edit-form       the name and addresses the editor shows for the saved rule
and page-errors, the uncaught exceptions of the page's scripts. Screenshots
go to --shots. Exit status 0 when the walk ran to its end, 1 when the
browser could not be driven (the reason on standard error).
"""

import sys

from login import click, open_page, report
from pages import choose, page_arguments, report_list, screenshot, sign_in, texts, type_into
from pages import wait_until, walk_pages


def walk(tools, args):
    sign_in(tools, args, args.user, args.password)
    open_page(tools, args.url + "/admin/alerts/")
    wait_until(tools, "!document.querySelector('#new-rule').classList.contains('hidden')", "the rules")
    report_list("empty-list", texts(tools, "#rules tbody tr"))
    click(tools, "#new-rule")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')", "the editor")
    click(tools, "#save")
    report("name-error", wait_until(tools, "document.querySelector('#name-error').innerText", "the name check"))
    type_into(tools, "#rule-name", args.rule)
    click(tools, "#add-action")
    wait_until(tools, "!!document.querySelector('#actions .action')", "an action")
    choose(tools, "#actions .action select[name=action]", "1")
    type_into(tools, "#actions .action textarea[name=addresses]", args.address)
    click(tools, "#actions .action .test")
    output = wait_until(
        tools,
        "(() => { const o = document.querySelector('#actions .action .test-output');"
        " return o.dataset.done === '1' ? o.textContent : ''; })()",
        "the test message's answer",
    )
    report("test-output", output)
    screenshot(tools, args, "admin-alerts-editor")
    click(tools, "#save")
    wait_until(
        tools,
        "document.querySelector('#editor').classList.contains('hidden')"
        " && document.querySelectorAll('#rules tbody tr[data-rule]').length > 0",
        "the saved rule in the list",
    )
    report_list("rules", texts(tools, "#rules tbody tr"))
    report("message", texts(tools, "#message")[0])
    screenshot(tools, args, "admin-alerts")
    click(tools, "#rules tbody tr[data-rule] .edit")
    wait_until(tools, "!document.querySelector('#editor').classList.contains('hidden')", "the editor")
    report(
        "edit-form",
        tools.evaluate(
            "[document.querySelector('#rule-name').value,"
            " document.querySelector('#actions .action textarea[name=addresses]').value].join(' ')"
        ),
    )


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--rule", required=True, help="the name of the new rule")
    parser.add_argument("--address", required=True, help="where the rule and the test mail go")
    args = parser.parse_args()
    args.scenario = "admin-alerts"
    return walk_pages(args, walk)


if __name__ == "__main__":
    sys.exit(main())
