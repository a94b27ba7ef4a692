#!/usr/bin/python3
"""Administers user accounts through the pages of a running Ostrane the way a
person does, with Debian's headless chromium (the helpers of login.py and
pages.py): signs in, opens the users list, adds a user with a picture chosen
in the form's file field, and waits for the list to show the new account with
its picture. It judges nothing: the report says what the browser showed.

The report goes to standard output, one "key: value" line each, as login.py
writes it:
  list-text         the users list before the new account
  form-errors       the form's own messages after saving it empty
  picture-file      the picture chosen (made by this script)
  rows              the rows of the list afterwards
  avatar-src        the address of the new user's picture in the list
  avatar-size       its drawn width x height in pixels (0x0: not drawn)
  message           the list's message after the save
  delete-question   what a click on the new account's Delete asks
  kept              "True" when the account stays after answering Keep
  shot-*            the screenshots kept
  page-errors       the uncaught exceptions of the pages' scripts
Exit status 0 when the walk ran to its end, 1 when the browser could not be
driven (the reason on standard error).
"""

import json
import os
import struct
import sys
import zlib

from login import DriveError, click, open_page, report, shown
from pages import LARGE, page_arguments, report_list, screenshot, sign_in, texts, type_into, viewport
from pages import wait_until, walk_pages


def make_picture(path):
    """A small plain PNG: an orange square with a white bar."""
    size = 48
    rows = b""
    for y in range(size):
        pixel = b"\xff\xff\xff" if 20 <= y < 28 else b"\xf9\x73\x16"
        rows += b"\x00" + pixel * size

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(
            b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b"")
        )


def choose_file(tools, selector, path):
    """Puts a file into a file field as the file chooser would."""
    document = tools.call("DOM.getDocument", depth=0)
    node = tools.call("DOM.querySelector", nodeId=document["root"]["nodeId"], selector=selector)
    if not node.get("nodeId"):
        raise DriveError("the page has no %s" % selector)
    tools.call("DOM.setFileInputFiles", files=[path], nodeId=node["nodeId"])


def add_user(tools, args):
    # The file field is filled through the document's nodes.
    tools.call("DOM.enable")
    sign_in(tools, args, args.user, args.password)
    viewport(tools, LARGE)
    open_page(tools, args.url + "/admin/users/")
    wait_until(tools, "document.querySelectorAll('#users tbody tr[data-user]').length > 0", "the users")
    report("list-text", shown(tools)[1])
    tools.forget()
    click(tools, "#add-user")
    tools.wait_for("Page.loadEventFired", "the new user's form")
    wait_until(tools, "!document.querySelector('#roles') || !document.querySelector('#roles').innerText.includes('Loading')", "the roles")
    # Saved empty, the form says what is missing and posts nothing.
    click(tools, "#save")
    wait_until(tools, "document.querySelector('#uname-error').innerText !== ''", "the form's messages")
    report_list("form-errors", [t for t in texts(tools, ".field-error") if t])
    type_into(tools, "input[name=uname]", args.new_user)
    type_into(tools, "input[name=fullname]", args.full_name)
    type_into(tools, "input[name=password]", args.new_password)
    type_into(tools, "input[name=again]", args.new_password)
    type_into(tools, "input[name=email]", args.new_user + "@example.com")
    picture = os.path.join(args.profile, "picture.png")
    make_picture(picture)
    report("picture-file", picture)
    choose_file(tools, "#picture", picture)
    wait_until(tools, "document.querySelector('#avatar').src.startsWith('blob:')", "the picture's preview")
    screenshot(tools, args, "admin-users-form")
    tools.forget()
    click(tools, "#save")
    tools.wait_for("Page.loadEventFired", "the users list after the save")
    wait_until(
        tools,
        "[...document.querySelectorAll('#users tbody tr[data-user]')].some(r => r.innerText.includes(%s))"
        % json.dumps(args.full_name),
        "the new user in the list",
    )
    row = "[...document.querySelectorAll('#users tbody tr[data-user]')].find(r => r.innerText.includes(%s))" % json.dumps(
        args.full_name
    )
    wait_until(tools, "(() => { const i = %s.querySelector('img'); return i.complete && i.naturalWidth > 0; })()" % row, "the picture")
    report_list("rows", texts(tools, "#users tbody tr[data-user]"))
    report("avatar-src", tools.evaluate("new URL(%s.querySelector('img').src).pathname + new URL(%s.querySelector('img').src).search" % (row, row)))
    report("avatar-size", tools.evaluate("(() => { const i = %s.querySelector('img'); return i.naturalWidth + 'x' + i.naturalHeight; })()" % row))
    report("message", texts(tools, "#message")[0])
    screenshot(tools, args, "admin-users")
    # A delete asks first; keeping the account leaves it in the list.
    tools.evaluate("%s.querySelector('button.delete').setAttribute('id', 'delete-new')" % row)
    click(tools, "#delete-new")
    wait_until(tools, "!!document.querySelector('td.actions .confirm')", "the delete's question")
    report("delete-question", texts(tools, "td.actions .confirm")[0])
    screenshot(tools, args, "admin-users-delete")
    click(tools, "td.actions .confirm ~ button.secondary")
    wait_until(tools, "!document.querySelector('td.actions .confirm')", "the question to go")
    report("kept", tools.evaluate("!!%s" % row))


def main():
    parser = page_arguments(__doc__)
    parser.add_argument("--new-user", required=True, help="the login name of the account to add")
    parser.add_argument("--full-name", required=True)
    parser.add_argument("--new-password", required=True)
    args = parser.parse_args()
    args.scenario = "admin-users"
    return walk_pages(args, add_user)


if __name__ == "__main__":
    sys.exit(main())
