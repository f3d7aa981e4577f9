"""Opens every page of the built site in headless Chromium at 1280 and 800 px wide,
saves a full-page screenshot of each, and fails when a page is wider than the window,
when something sticks out of the text column, when a code block or table has to be
scrolled sideways at 1280 px (its lines are cut off on screen), or when a figure has
less than 1.5 pixels per screen pixel:

    python check_layout.py HTML_DIR SCREENSHOT_DIR

The browser is driven through the DevTools protocol over a pipe (no network, no
package beyond the standard library): commands are JSON messages ended by a NUL byte,
written to the browser's file descriptor 3 and answered on its descriptor 4.
"""

import base64
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
from typing import Any

WIDTHS = (1280, 800)
HEIGHT = 900
# The width at and above which code and tables must fit their column unscrolled.
NO_SCROLL_FROM = 1280
TIMEOUT = 120.0  # seconds for one answer: a hang guard, not a performance limit

MEASURE = """(() => {
  const column = document.querySelector('div.body') || document.body;
  const edge = column.getBoundingClientRect().right;
  const describe = e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + ' "'
      + (e.getAttribute('alt') || e.textContent).trim().replace(/\\s+/g, ' ').slice(0, 70) + '"';
  const outside = [], scrolled = [], coarse = [];
  for (const e of column.querySelectorAll('pre, table, img, dl, p, li, div.highlight')) {
    const r = e.getBoundingClientRect();
    const box = e.parentElement.closest('table, pre');  // scrolls its content: checked below
    if (!box && r.width > 0 && r.right > edge + 1) outside.push(describe(e));
  }
  for (const e of column.querySelectorAll('pre, table')) {
    if (e.getBoundingClientRect().width > 0 && e.scrollWidth > e.clientWidth + 1) scrolled.push(describe(e));
  }
  for (const e of column.querySelectorAll('img')) {
    if (e.width > 0 && e.naturalWidth < 1.5 * e.width) coarse.push(describe(e) + ' ' + e.naturalWidth + ' px shown at ' + e.width);
  }
  return {page: document.documentElement.scrollWidth, window: window.innerWidth,
          height: document.documentElement.scrollHeight, outside, scrolled, coarse};
})()"""


class Browser:
    """Headless Chromium with one tab, spoken to over the DevTools pipe."""

    def __init__(self, executable: str, profile: str) -> None:
        commands_r, self._commands = os.pipe()
        self._answers, answers_w = os.pipe()

        def on_fds_3_and_4() -> None:
            # Copied out of the way first: either end may itself be 3 or 4.
            commands, answers = os.dup(commands_r), os.dup(answers_w)
            os.dup2(commands, 3)
            os.dup2(answers, 4)

        self._process = subprocess.Popen(
            [executable, "--headless", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--hide-scrollbars", "--force-color-profile=srgb",
             f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=on_fds_3_and_4,
        )
        os.close(commands_r)
        os.close(answers_w)
        self._next_id = 0
        self._buffer = b""
        self._events: list[dict[str, Any]] = []
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.send("Page.enable", session=True)

    def _read_message(self) -> dict[str, Any]:
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._answers], [], [], TIMEOUT)
            chunk = os.read(self._answers, 1 << 20) if ready else b""
            if not chunk:
                raise RuntimeError("chromium stopped answering")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        answer: dict[str, Any] = json.loads(message)
        return answer

    def send(self, method: str, session: bool = False, **params: Any) -> dict[str, Any]:
        """Sends one command and returns its result (events that come first are kept)."""
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self._session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read_message()
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                result: dict[str, Any] = answer.get("result", {})
                return result
            self._events.append(answer)

    def wait_for(self, event: str) -> None:
        while True:
            while self._events:
                if self._events.pop(0).get("method") == event:
                    return
            self._events.append(self._read_message())

    def open(self, url: str, width: int) -> dict[str, Any]:
        """Loads `url` in a window `width` px wide -> the measurements of MEASURE."""
        self.send("Emulation.setDeviceMetricsOverride", session=True, width=width, height=HEIGHT,
                  deviceScaleFactor=1, mobile=False)
        self._events.clear()
        self.send("Page.navigate", session=True, url=url)
        self.wait_for("Page.loadEventFired")
        found = self.send("Runtime.evaluate", session=True, expression=MEASURE, returnByValue=True)
        value: dict[str, Any] = found["result"]["value"]
        return value

    def screenshot(self, path: pathlib.Path, width: int, height: int) -> None:
        shot = self.send("Page.captureScreenshot", session=True, format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": width, "height": height, "scale": 1})
        path.write_bytes(base64.b64decode(shot["data"]))

    def close(self) -> None:
        try:
            self.send("Browser.close")
        except RuntimeError:
            pass
        try:
            self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        os.close(self._commands)
        os.close(self._answers)


def problems_of(page: str, width: int, m: dict[str, Any]) -> list[str]:
    found = []
    if m["page"] > m["window"]:
        found.append(f"{page} at {width} px: the page is {m['page']} px wide")
    found += [f"{page} at {width} px: {what} runs past the text column" for what in m["outside"]]
    if width >= NO_SCROLL_FROM:
        found += [f"{page} at {width} px: {what} must be scrolled sideways" for what in m["scrolled"]]
    found += [f"{page} at {width} px: figure {what}" for what in m["coarse"]]
    return found


def main(html: pathlib.Path, shots: pathlib.Path) -> int:
    executable = shutil.which("chromium") or shutil.which("chromium-browser")
    if executable is None:
        print("check_layout: Chromium is missing; install it with: sudo apt-get install chromium", file=sys.stderr)
        return 1
    pages = sorted(p for p in html.rglob("*.html") if not p.relative_to(html).parts[0].startswith("_"))
    shots.mkdir(parents=True, exist_ok=True)
    problems = []
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(executable, profile)
        try:
            for path in pages:
                page = path.relative_to(html).as_posix()
                for width in WIDTHS:
                    m = browser.open(path.resolve().as_uri(), width)
                    browser.screenshot(shots / f"{page.replace('/', '_')[:-5]}-{width}.png", width, m["height"])
                    problems += problems_of(page, width, m)
        finally:
            browser.close()
    for problem in problems:
        print(problem)
    print(f"check_layout: {len(pages)} pages at {' and '.join(map(str, WIDTHS))} px, {len(problems)} problems; "
          f"screenshots in {shots}")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))
