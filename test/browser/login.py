#!/usr/bin/python3
"""Logs in to a running Ostrane through its login form the way a person does,
with Debian's headless chromium driven through the DevTools protocol.

It opens the protected page, reports what the browser shows there, clicks
into the form's user and password fields, types into them, clicks the form's
submit button, and reports the server's answer to the login post and the page
the browser then shows. With --then it opens one more page in the same
browser (same cookies) and reports it as well. With --flood N, once the
login page's own requests are done, it loads the protected page N times
without a cookie, as a client that never comes back does, before it types;
with --come-back as well, each of those loads is followed by one more with
the session cookie it got, as a client does that keeps its cookies.
It judges nothing: the caller compares the report with what it expects.

The report goes to standard output, one "key: value" line each, with
newlines and backslashes in values written as "\\n" and "\\\\":
  login-path, login-text    the location and text shown for the protected page
  login-form                "yes" when that page holds the login form
  post-status               the status of the answer to the login post
  post-location, post-x-auth  its Location and x-auth headers ("" when absent)
  final-path, final-text    the location and text shown after the post
  then-path, then-text      the same for the page of --then

Exit status 0 when the browser was driven as far as the pages allow (a
protected page without the login form ends the report after login-form), 1
when it could not be driven (the reason on standard error). Every wait is
bounded, and the browser is ended on every path, also when this script is
killed.
"""

import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import websocket

# Bounds of the waits; long only so that a broken server fails the run instead
# of hanging it.
STARTUP_SECONDS = 90
PAGE_SECONDS = 90


class DriveError(Exception):
    """The browser could not be driven to the next step."""


def browser_command(chromium, profile):
    return [
        chromium,
        "--headless",
        # Root cannot use the browser's sandbox.
        "--no-sandbox",
        "--disable-gpu",
        # Containers often have a small /dev/shm.
        "--disable-dev-shm-usage",
        "--user-data-dir=" + profile,
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=0",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-sync",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--metrics-recording-only",
        "--no-pings",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--password-store=basic",
        "--use-mock-keychain",
        # The browser reaches the loopback only: no name resolves, and what
        # is not on the loopback goes to a proxy address where nothing listens.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--proxy-server=http://127.0.0.1:9",
        "about:blank",
    ]


def browser_environment(profile):
    """The environment of the browser: its temporary files, and what it and
    its libraries would keep in the home directory (crash report settings,
    dconf, certificate stores), go below the profile, which the caller
    removes: a browser that is ended does not clean up after itself."""
    env = dict(os.environ)
    for name, below in (
        ("TMPDIR", "tmp"),
        ("HOME", "home"),
        ("XDG_CONFIG_HOME", "home/.config"),
        ("XDG_CACHE_HOME", "home/.cache"),
        ("XDG_DATA_HOME", "home/.local/share"),
        ("XDG_RUNTIME_DIR", "run"),
    ):
        path = os.path.join(profile, below)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


def die_with_parent():
    """In the browser's process: SIGKILL when the script ends, however."""
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def debugging_port(profile, browser, deadline):
    """The DevTools port the browser writes into its profile once it listens."""
    active = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            raise DriveError("chromium ended with status %d at start" % browser.returncode)
        try:
            with open(active) as f:
                first = f.readline().strip()
            if first.isdigit():
                return int(first)
        except OSError:
            pass
        time.sleep(0.05)
    raise DriveError("chromium did not open its DevTools port within %ds" % STARTUP_SECONDS)


def page_socket_url(port, deadline):
    """The DevTools WebSocket of the browser's first page."""
    # The DevTools endpoint is on the loopback: never through a proxy.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    last = None
    while time.monotonic() < deadline:
        try:
            with opener.open("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
                targets = json.load(answer)
            for target in targets:
                if target.get("type") == "page" and target.get("webSocketDebuggerUrl"):
                    return target["webSocketDebuggerUrl"]
            last = "no page target"
        except (OSError, ValueError) as e:
            last = str(e)
        time.sleep(0.1)
    raise DriveError("no page to drive: %s" % last)


class DevTools:
    """One page's DevTools connection: commands, and the events seen so far."""

    def __init__(self, url):
        # The browser refuses connections that carry an Origin header.
        self.ws = websocket.create_connection(url, timeout=PAGE_SECONDS, suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.taken = 0

    def close(self):
        self.ws.close()

    def _receive(self, deadline, what):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise DriveError("timed out waiting for %s" % what)
        self.ws.settimeout(remaining)
        try:
            return json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            raise DriveError("timed out waiting for %s" % what) from None

    def forget(self):
        """Drops the events seen so far."""
        self.events = []
        self.taken = 0

    def call(self, method, **params):
        self.next_id += 1
        sent = self.next_id
        self.ws.send(json.dumps({"id": sent, "method": method, "params": params}))
        deadline = time.monotonic() + PAGE_SECONDS
        while True:
            message = self._receive(deadline, "the answer to " + method)
            if message.get("id") == sent:
                if "error" in message:
                    raise DriveError("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_for(self, method, what):
        """The next event of method since forget() or the last one taken,
        waiting for it if need be; the events stay for the caller to read."""
        deadline = time.monotonic() + PAGE_SECONDS
        while True:
            for i in range(self.taken, len(self.events)):
                if self.events[i]["method"] == method:
                    self.taken = i + 1
                    return self.events[i]
            self.taken = len(self.events)
            message = self._receive(deadline, what)
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise DriveError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")


def shown(tools):
    """The location path and text of the page the browser shows."""
    state = tools.evaluate(
        "({path: location.pathname + location.search,"
        " text: document.body ? document.body.innerText : ''})"
    )
    return state["path"], state["text"]


def center_of(tools, selector):
    """The middle of the element's box on the screen; DriveError without it."""
    box = tools.evaluate(
        "(() => { const e = document.querySelector(%s); if (!e) return null;"
        " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
        " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()" % json.dumps(selector)
    )
    if box is None:
        raise DriveError("the page has no %s" % selector)
    return box["x"], box["y"]


def click(tools, selector):
    x, y = center_of(tools, selector)
    tools.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
    for kind in ("mousePressed", "mouseReleased"):
        tools.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


def open_page(tools, url):
    tools.forget()
    navigated = tools.call("Page.navigate", url=url)
    if navigated.get("errorText"):
        raise DriveError("cannot open %s: %s" % (url, navigated["errorText"]))
    # The page before may still fire its load event: the one awaited comes
    # after the new document took the frame.
    loader = navigated.get("loaderId")
    while loader and tools.wait_for("Page.frameNavigated", "the page %s" % url)["params"]["frame"].get("loaderId") != loader:
        pass
    tools.wait_for("Page.loadEventFired", "the page %s" % url)


def header(headers, name):
    for key, value in headers.items():
        if key.lower() == name:
            return value
    return ""


def post_answer(events):
    """Status and headers of the answer to the login post, from the network
    events: a redirect shows as the next request's redirectResponse, any other
    answer as a response received."""
    for event in events:
        params = event["params"]
        if event["method"] == "Network.requestWillBeSent":
            answer = params.get("redirectResponse")
        elif event["method"] == "Network.responseReceived":
            answer = params.get("response")
        else:
            continue
        if answer and answer["url"].lower().endswith("/y_security_check"):
            return answer["status"], answer.get("headers", {})
    return 0, {}


def session_cookie(answer):
    """The "name=value" of the session cookie an answer sets, or None."""
    for set_cookie in answer.headers.get_all("Set-Cookie") or []:
        item = set_cookie.split(";", 1)[0].strip()
        if item.split("=", 1)[0] in ("ysessionid", "__Secure-ysessionid"):
            return item
    return None


def flood(tools, url, count, come_back):
    """Waits until the page's script has fetched what it asks for (its
    stylesheets ended before the load event), then loads url count times
    without a cookie, straight and not through any proxy; with come_back,
    each load is followed by one with the session cookie it got."""
    deadline = time.monotonic() + PAGE_SECONDS
    while not tools.evaluate(
        "performance.getEntriesByType('resource').some(e => e.initiatorType == 'fetch')"
    ):
        if time.monotonic() > deadline:
            raise DriveError("the login page's requests did not end")
        time.sleep(0.05)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    for _ in range(count):
        with opener.open(url, timeout=PAGE_SECONDS) as answer:
            answer.read()
            cookie = session_cookie(answer)
        if come_back:
            if cookie is None:
                raise DriveError("a load of the flood got no session cookie")
            again = urllib.request.Request(url, headers={"Cookie": cookie})
            with opener.open(again, timeout=PAGE_SECONDS) as answer:
                answer.read()


def report(key, value):
    print("%s: %s" % (key, str(value).replace("\\", "\\\\").replace("\n", "\\n")), flush=True)


def drive(tools, args):
    tools.call("Page.enable")
    tools.call("Network.enable")
    tools.call("Runtime.enable")

    open_page(tools, args.url + args.path)
    path, text = shown(tools)
    report("login-path", path)
    report("login-text", text)
    has_form = tools.evaluate(
        "!!document.querySelector('form input[name=y_username]')"
        " && !!document.querySelector('form input[name=y_password]')"
    )
    report("login-form", "yes" if has_form else "no")
    if not has_form:
        return

    if args.flood:
        flood(tools, args.url + args.path, args.flood, args.come_back)

    for selector, typed in (
        ("input[name=y_username]", args.user),
        ("input[name=y_password]", args.password),
    ):
        click(tools, selector)
        tools.call("Input.insertText", text=typed)
    # Everything until the next page has loaded belongs to the login post.
    tools.forget()
    click(tools, "form [type=submit]")
    tools.wait_for("Page.loadEventFired", "the page after the login post")
    status, headers = post_answer(tools.events)
    report("post-status", status)
    report("post-location", header(headers, "location"))
    report("post-x-auth", header(headers, "x-auth"))
    path, text = shown(tools)
    report("final-path", path)
    report("final-text", text)

    if args.then:
        open_page(tools, args.url + args.then)
        path, text = shown(tools)
        report("then-path", path)
        report("then-text", text)


def end(browser):
    """Asks the browser to stop, then kills it when it does not in time."""
    if browser.poll() is not None:
        return
    browser.terminate()
    try:
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        browser.kill()
        browser.wait()


def arguments(description):
    """The parser of the options every driver of the browser takes."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--url", required=True, help="the server, as http://127.0.0.1:PORT")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument(
        "--profile",
        required=True,
        help="the browser's private profile directory, which also takes its temporary files",
    )
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    return parser


def run_browser(args, walk, on_failure=None):
    """Starts the browser with the profile of args, has walk(tools) drive its
    page, and ends the browser on every path, also when this script is killed.
    The exit status: 0 when walk ran to its end, 1 when the browser could not
    be driven (the reason on standard error, then on_failure(tools) may add
    what it can)."""
    name = os.path.basename(sys.argv[0])
    # A kill by the caller runs the cleanup below as well.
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
        walk(tools)
        return 0
    except (DriveError, OSError, websocket.WebSocketException) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        if tools and on_failure:
            try:
                on_failure(tools)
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


def main():
    parser = arguments(__doc__)
    parser.add_argument("--path", required=True, help="the protected page to open")
    parser.add_argument("--then", help="a page to open after the login")
    parser.add_argument(
        "--flood", type=int, default=0, help="cookieless loads of the page before the login"
    )
    parser.add_argument(
        "--come-back",
        action="store_true",
        help="each load of the flood comes back once with its session cookie",
    )
    args = parser.parse_args()
    return run_browser(args, lambda tools: drive(tools, args))


if __name__ == "__main__":
    sys.exit(main())
