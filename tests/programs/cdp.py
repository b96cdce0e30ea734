"""Headless Chromium driven as a person drives a browser, through its DevTools protocol on a pipe (no
network port, no extra package): one browser with one profile, so its cookies last from one page to the
next, and one tab that loads pages, fills and submits forms and reads what it shows.

    with cdp.Chromium(CHROMIUM) as browser:
        browser.open("http://127.0.0.1:8080/form.orvik")
        browser.evaluate("document.querySelector('form').submit()", navigates=True)
        text = browser.evaluate("document.body.textContent")
"""
import json
import select
import os
import shutil
import subprocess
import tempfile
import time


class BrowserError(Exception):
    pass


class Chromium:
    def __init__(self, chromium, timeout=120):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="orvik-cdp-")
        # The browser reads commands from its descriptor 3 and writes answers to 4.
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            # Through free places first, so that neither end is overwritten by the other's move.
            os.dup2(to_browser_r, 200)
            os.dup2(from_browser_w, 201)
            os.dup2(200, 3)
            os.dup2(201, 4)

        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-extensions",
                 "--remote-debugging-pipe", "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.proc = subprocess.Popen([chromium, *flags], preexec_fn=wire, pass_fds=(3, 4),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id, self.buffer, self.events = 0, b"", []
        self.session = None
        try:
            target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            self.call("Page.enable")
            self.call("Runtime.enable")
            self.call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})
        except Exception:
            self.close()
            raise

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise BrowserError("the browser did not answer in time")

            ready, _, _ = select.select([self.from_browser], [], [], 0.5)
            if ready:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise BrowserError("the browser went away")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(message)
        self._answer_prompt(message)
        return message

    def _answer_prompt(self, message):
        """A person without a password cancels the browser's password prompt and sees the refusal."""
        method = message.get("method")
        if method not in ("Fetch.requestPaused", "Fetch.authRequired"):
            return
        self.next_id += 1
        params = {"requestId": message["params"]["requestId"]}
        if method == "Fetch.authRequired":
            params["authChallengeResponse"] = {"response": "CancelAuth"}
        command = {"id": self.next_id, "sessionId": self.session, "params": params,
                   "method": "Fetch.continueRequest" if method == "Fetch.requestPaused" else "Fetch.continueWithAuth"}
        os.write(self.to_browser, json.dumps(command).encode() + b"\0")

    def call(self, method, params=None):
        """Sends one command (to the tab once attached) and answers its result."""
        self.next_id += 1
        sent = self.next_id
        message = {"id": sent, "method": method, "params": params or {}}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.time() + self.timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == sent:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, method, deadline):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[i]
                    return event
            self.events.append(self._read_message(deadline))

    def send_header(self, name, value):
        """Sends the header with every later request (a browser that signed in sends its credentials)."""
        self.call("Network.enable")
        self.call("Network.setExtraHTTPHeaders", {"headers": {name: value}})

    def open(self, url):
        """Loads a page and waits until it has loaded."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", time.time() + self.timeout)

    def evaluate(self, expression, navigates=False):
        """The value of a script expression in the page; with `navigates`, waits for the page the script
        leads to (a form's submission) to load."""
        if navigates:
            self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError("%s: %s" % (expression, result["exceptionDetails"]))
        if navigates:
            self.wait_event("Page.loadEventFired", time.time() + self.timeout)
        return result.get("result", {}).get("value")

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.session = None
                    os.write(self.to_browser, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
                    self.proc.wait(10)
                except (OSError, subprocess.TimeoutExpired):
                    self.proc.kill()
                    self.proc.wait()
        finally:
            for fd in (self.to_browser, self.from_browser):
                try:
                    os.close(fd)
                except OSError:
                    pass
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
