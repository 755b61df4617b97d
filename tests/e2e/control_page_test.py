#!/usr/bin/python3
"""The control port's live page in a real browser: headless Chromium, driven by Selenium, opens
the page of a running encoder and checks what an operator would see.

    control_page_test.py URL --out DIR [--title TEXT] --loud-db DB --quiet-db DB

URL is the page (http://127.0.0.1:PORT/); the stream behind it plays a tone that steps between
two known peak levels (--loud-db and --quiet-db, dBFS). The checks:
  - the page says it is live and the status shows "Connected";
  - the meters' bars, read from the canvas's pixels, move between the two levels and agree with
    /status.json's levels of the same moment, within a few dB; the held peak is never below
    the bar;
  - a title POSTed to /title from the page's own origin shows on the page, as text;
  - the browser logged no error, and asked nothing of any origin but the page's own;
  - at a phone's width (390 x 844) nothing is wider than the screen and the meters are whole on
    it; every text reads against its background (contrast 4.5:1 or more);
  - screenshots at 390 x 844 and 1280 x 800 go to DIR (control-page-phone.png,
    control-page-desktop.png), for a person to look at.

Exit 0 when every check holds, 1 when one does not (each failure is printed), 77 when the
browser, its driver or Selenium is not installed. The figures seen are printed as "seen:" lines.
"""

import argparse
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TOOLS_MISSING = 77

# The browser's own services phone home at start (updates, sync, metrics, safe browsing); these
# keep it to the page. Every name resolves to nothing but the loopback address, so anything the
# page tried to load from elsewhere would fail and show in the log rather than go out.
BROWSER_ARGUMENTS = [
    "--headless=new",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-client-side-phishing-detection",
    "--metrics-recording-only",
    "--no-proxy-server",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--force-device-scale-factor=1",
    "--window-size=1280,800",
]

PHONE = (390, 844)
DESKTOP = (1280, 800)

# The meters are read for this long, a few times a second: long enough for each of the tone's
# steps (one second each) to show twice.
SAMPLE_SECONDS = 5.0
# The page shows the levels of up to a tick (100 ms) and a frame ago: a canvas read is compared
# with /status.json only when its levels were the same this long before the read and just after.
PAGE_LAG = 0.25
# How far a bar may be from the level it shows: the page draws whole dB (truncated), a row of
# pixels is a fraction of one, and a sample may catch the bar mid-fall after a step.
LEVEL_TOLERANCE_DB = 1.5
# How close /status.json's two readings around a canvas read must be for the moment to count as
# steady (no step of the tone, nor the meters' fall after one, in between).
STEADY_DB = 0.5
# Samples of each step the meters must have shown.
MIN_SAMPLES_PER_STEP = 3
MIN_CONTRAST = 4.5  # WCAG AA for body text
WAIT_SECONDS = 15.0

# Reads one meter from its canvas: the first row of the amber bar from the top and the rows of
# the red peak-hold line, in the middle column, with the canvas's height in pixels.
READ_METER = """
const canvas = document.getElementById(arguments[0]);
const h = canvas.height, w = canvas.width;
const column = canvas.getContext('2d').getImageData(Math.floor(w / 2), 0, 1, h).data;
let barTop = null;
const red = [];
for (let y = 0; y < h; y++) {
  const r = column[4 * y], g = column[4 * y + 1], b = column[4 * y + 2];
  if (r > 200 && g > 150 && b < 100 && barTop === null) barTop = y;
  if (r > 200 && g < 80 && b < 80) red.push(y);
}
return {height: h, width: w, barTop: barTop, red: red,
        cssHeight: canvas.clientHeight, label: canvas.closest('figure').querySelector('.peak').textContent};
"""

# Every element that shows text of its own, with its colour and the colour it stands on (the
# nearest ancestor's background that is not transparent).
TEXT_COLOURS = """
const out = [];
for (const node of document.querySelectorAll('body *')) {
  const own = Array.from(node.childNodes).some((c) => c.nodeType === 3 && c.textContent.trim() !== '');
  if (!own) continue;
  const style = getComputedStyle(node);
  const box = node.getBoundingClientRect();
  if (style.visibility === 'hidden' || style.display === 'none' || box.width === 0 || box.height === 0) continue;
  let back = null;
  for (let at = node; at; at = at.parentElement) {
    const colour = getComputedStyle(at).backgroundColor;
    if (colour && colour !== 'transparent' && !/rgba\\(.*,\\s*0\\)$/.test(colour)) { back = colour; break; }
  }
  out.push({what: node.tagName.toLowerCase() + (node.id ? '#' + node.id : '') + (node.className ? '.' + node.className : ''),
            text: node.textContent.trim().slice(0, 40), colour: style.color, back: back || 'rgb(255, 255, 255)'});
}
return out;
"""

LAYOUT = """
const meters = document.querySelector('.meters').getBoundingClientRect();
const widest = Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
return {viewport: [window.innerWidth, window.innerHeight], widest: widest,
        meters: [meters.left, meters.top, meters.right, meters.bottom]};
"""

POST_TITLE = """
const done = arguments[arguments.length - 1];
fetch('/title', {method: 'POST', headers: {'Content-Type': 'text/plain; charset=utf-8'}, body: arguments[0]})
  .then((reply) => done(reply.status), (error) => done(String(error)));
"""


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, holds, what):
        if not holds:
            self.failures.append(what)
            print("FAIL: " + what, flush=True)
        return holds


def seen(text):
    print("seen: " + text, flush=True)


def find_tools():
    """The browser, its driver and Selenium, or why not."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
    if browser is None:
        return None, "chromium is not installed"
    if driver is None:
        return None, "chromedriver (chromium-driver) is not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return None, "Selenium (python3-selenium) is not installed for " + sys.executable
    return (browser, driver), ""


def direct_opener():
    """urllib without any proxy the environment names: the page is on loopback."""
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


def status_json(opener, origin):
    with opener.open(origin + "/status.json", timeout=5) as reply:
        return json.loads(reply.read().decode("utf-8"))


def bar_db(meter):
    """The level a bar shows, from the row its top is drawn at: the page puts v dB at row
    trunc(v * h / -30) + 1, so 0 dB is row 1 and -30 dB just below the canvas. None: empty."""
    if meter["barTop"] is None:
        return None
    return -30.0 * (meter["barTop"] - 1) / meter["height"]


def hold_db(meter):
    """The held peak, from the lowest row of the red line (its row; the line grows upward)."""
    if not meter["red"]:
        return None
    return -30.0 * (max(meter["red"]) - 1) / meter["height"]


def contrast(foreground, background):
    def channels(text):
        inside = text[text.index("(") + 1:text.index(")")]
        return [float(v) for v in inside.split(",")[:3]]

    def luminance(rgb):
        linear = []
        for v in rgb:
            c = v / 255.0
            linear.append(c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4)
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]

    a, b = luminance(channels(foreground)), luminance(channels(background))
    return (max(a, b) + 0.05) / (min(a, b) + 0.05)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def wait_for(what, condition, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def sample_meters(driver, opener, origin, args, checks):
    """Reads both meters many times, each read between two /status.json readings."""
    # The stream connects before its first captured block has been measured: the meters start
    # empty, and the reads begin once both show the tone.
    started = wait_for("the tone on the meters", lambda: all(
        bar_db(driver.execute_script(READ_METER, m)) is not None for m in ("meter-left", "meter-right")))
    if not checks.check(started, "the meters show no bar %.0f s after Connected" % WAIT_SECONDS):
        return []
    samples = []
    end = time.monotonic() + SAMPLE_SECONDS
    while time.monotonic() < end:
        before = status_json(opener, origin)["levels"]
        time.sleep(PAGE_LAG)
        left = driver.execute_script(READ_METER, "meter-left")
        right = driver.execute_script(READ_METER, "meter-right")
        after = status_json(opener, origin)["levels"]
        samples.append((before, left, right, after))

    steps = {args.loud_db: 0, args.quiet_db: 0}
    heights = set()
    steady = 0
    for before, left, right, after in samples:
        for side, meter in (("left", left), ("right", right)):
            level = bar_db(meter)
            hold = hold_db(meter)
            heights.add(meter["barTop"])
            if not checks.check(level is not None, "the %s meter shows no bar while the tone plays" % side):
                continue
            # Never above the tone's loud step, nor below its quiet one, beyond the tolerance.
            checks.check(args.quiet_db - LEVEL_TOLERANCE_DB <= level <= args.loud_db + LEVEL_TOLERANCE_DB,
                         "the %s bar shows %.1f dB, outside the tone's %.0f..%.0f dB" %
                         (side, level, args.quiet_db, args.loud_db))
            checks.check(hold is not None and hold >= level - 1.0,
                         "the %s peak-hold line (%s dB) is below its bar (%.1f dB)" % (side, hold, level))
            for step in steps:
                if abs(level - step) <= LEVEL_TOLERANCE_DB:
                    steps[step] += 1
            figure = side + "Peak"
            if abs(before[figure] - after[figure]) <= STEADY_DB:
                steady += 1
                checks.check(abs(level - after[figure]) <= LEVEL_TOLERANCE_DB,
                             "the %s bar shows %.1f dB while /status.json says %.1f dB" %
                             (side, level, after[figure]))
    loud = [bar_db(m) for _, l, r, _ in samples for m in (l, r) if bar_db(m) is not None]
    seen("%d meter reads over %.1f s; bar dB min %.1f max %.1f; samples near %.0f dB: %d, near %.0f dB: %d; "
         "steady reads compared with /status.json: %d" %
         (len(samples), SAMPLE_SECONDS, min(loud, default=float("nan")), max(loud, default=float("nan")),
          args.loud_db, steps[args.loud_db], args.quiet_db, steps[args.quiet_db], steady))
    for before, left, right, after in samples[:6]:
        seen("left bar %s dB (hold %s, label %r) right bar %s dB (hold %s, label %r); /status.json %s" %
             (fmt(bar_db(left)), fmt(hold_db(left)), left["label"], fmt(bar_db(right)), fmt(hold_db(right)),
              right["label"], json.dumps(after)))
    checks.check(len(heights) >= 2, "the bars never moved: one height in %d reads" % len(samples))
    for step, count in steps.items():
        checks.check(count >= 2 * MIN_SAMPLES_PER_STEP,
                     "the bars showed the tone's %.0f dB step in %d reads of both meters; %d expected at least" %
                     (step, count, 2 * MIN_SAMPLES_PER_STEP))
    checks.check(steady >= 2 * MIN_SAMPLES_PER_STEP,
                 "only %d reads fell on a steady moment to compare with /status.json" % steady)
    return samples


def fmt(value):
    return "none" if value is None else "%.1f" % value


def check_layout(driver, size, name, checks):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": size == PHONE})
    # A frame or two for the layout and the meters' redraw at the new size.
    time.sleep(0.5)
    layout = driver.execute_script(LAYOUT)
    seen("%s: viewport %dx%d, widest %d px, meters at %s" %
         (name, layout["viewport"][0], layout["viewport"][1], layout["widest"],
          [round(v) for v in layout["meters"]]))
    checks.check(layout["viewport"] == list(size), "%s: the viewport is %s, not %s" % (name, layout["viewport"], size))
    checks.check(layout["widest"] <= size[0],
                 "%s: the page is %d px wide on a %d px screen" % (name, layout["widest"], size[0]))
    left, top, right, bottom = layout["meters"]
    checks.check(left >= 0 and right <= size[0] and top >= 0 and bottom <= size[1],
                 "%s: the meters are not whole on the first screen: %s" % (name, layout["meters"]))
    for meter_id in ("meter-left", "meter-right"):
        meter = driver.execute_script(READ_METER, meter_id)
        checks.check(meter["height"] == meter["cssHeight"] and bar_db(meter) is not None,
                     "%s: %s is not drawn at its size (%d px canvas for %d px on screen, bar %s)" %
                     (name, meter_id, meter["height"], meter["cssHeight"], meter["barTop"]))
    for text in driver.execute_script(TEXT_COLOURS):
        ratio = contrast(text["colour"], text["back"])
        checks.check(ratio >= MIN_CONTRAST, "%s: %s %r is %s on %s, contrast %.1f:1" %
                     (name, text["what"], text["text"], text["colour"], text["back"], ratio))


def run(args, browser, driver_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException

    checks = Checks()
    parsed = urllib.parse.urlsplit(args.url)
    origin = "%s://%s" % (parsed.scheme, parsed.netloc)
    opener = direct_opener()
    os.makedirs(args.out, exist_ok=True)

    profile = tempfile.mkdtemp(prefix="qv-chromium-profile-")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in BROWSER_ARGUMENTS + ["--user-data-dir=" + profile]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        # The browser refuses to start as root inside its sandbox.
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=driver_path, log_path=os.path.join(args.out, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    try:
        driver.set_script_timeout(10)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": DESKTOP[0], "height": DESKTOP[1], "deviceScaleFactor": 1, "mobile": False})
        driver.get(args.url)

        badge = wait_for("the live badge", lambda: driver.find_element(By.ID, "link").text == "live")
        checks.check(badge, "the page's link badge says %r, not 'live'" % driver.find_element(By.ID, "link").text)
        # The status lines are made anew with each status event: read in one go, never held.
        def status_lines():
            return driver.execute_script(
                "return Array.from(document.querySelectorAll('#status li'), (li) => li.textContent);")
        status = wait_for("Connected", lambda: "Connected" in status_lines())
        lines = status_lines()
        seen("status lines on the page: %s" % lines)
        checks.check(status, "the page's status does not say Connected: %s" % lines)
        # The last line (the server's address) does not change while the stream runs: it must
        # stay the same element through the updates, or a selection on it would be lost.
        address = driver.find_elements(By.CSS_SELECTOR, "#status li")[-1]
        address_text = address.text

        sample_meters(driver, opener, origin, args, checks)

        try:
            kept = address.text == address_text
        except StaleElementReferenceException:
            kept = False
        checks.check(kept, "the status line %r was made anew by the page's updates" % address_text)

        # A title with markup in it: it must show as the very characters, not as an element.
        title = args.title
        posted = driver.execute_async_script(POST_TITLE, title)
        seen("POST /title from the page answered %s" % posted)
        checks.check(posted == 204, "POST /title from the page answered %s, not 204" % posted)
        shown = wait_for("the title", lambda: driver.find_element(By.ID, "title").text == title)
        checks.check(shown, "the page shows the title %r, not %r" % (driver.find_element(By.ID, "title").text, title))
        checks.check(not driver.find_elements(By.CSS_SELECTOR, "#title *"), "the title became markup on the page")
        checks.check(status_json(opener, origin)["title"] == title, "/status.json does not have the posted title")
        seen("title on the page: %r" % driver.find_element(By.ID, "title").text)

        # The phone first: the desktop's picture comes last, with the meters' redraw back at full size.
        check_layout(driver, PHONE, "phone", checks)
        phone = os.path.join(args.out, "control-page-phone.png")
        driver.save_screenshot(phone)
        check_layout(driver, DESKTOP, "desktop", checks)
        desktop = os.path.join(args.out, "control-page-desktop.png")
        driver.save_screenshot(desktop)
        for path, size in ((phone, PHONE), (desktop, DESKTOP)):
            got = png_size(path)
            seen("screenshot %s %s" % (path, got))
            checks.check(got == size, "the screenshot %s is %s, not %s" % (path, got, size))

        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        for entry in errors:
            checks.check(False, "the browser logged an error: %s" % entry.get("message"))
        # What the page's own document asked for (the browser's own pages, such as its new-tab
        # page before the first navigation, are not the page's doing), and how each was answered.
        asked, answered, failed = {}, {}, {}
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                if params.get("documentURL", "").startswith(origin + "/"):
                    asked[params["requestId"]] = params["request"]["url"]
            elif message.get("method") == "Network.responseReceived":
                answered[params["requestId"]] = params["response"]["status"]
            elif message.get("method") == "Network.loadingFailed":
                failed[params["requestId"]] = params.get("errorText")
        seen("requests the page made: %s" %
             sorted("%s %s" % (url, answered.get(r, failed.get(r, "no answer"))) for r, url in asked.items()))
        checks.check(args.url in asked.values(), "the performance log shows no request for the page itself")
        for request, url in sorted(asked.items(), key=lambda item: item[1]):
            checks.check(url.startswith(origin + "/"), "the page asked for %s, outside %s" % (url, origin))
            status = answered.get(request)
            checks.check(status is not None and 200 <= status < 300,
                         "the page's request for %s was answered %s" % (url, status or failed.get(request)))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url")
    parser.add_argument("--out", required=True, help="folder for the screenshots and the driver's log")
    parser.add_argument("--title", default="Band <b>&amp;</b> Orchestra \u2013 S\u00f8ng",
                        help="the title to push; markup in it must show as text")
    parser.add_argument("--loud-db", type=float, required=True, help="the tone's loud step, peak dBFS")
    parser.add_argument("--quiet-db", type=float, required=True, help="the tone's quiet step, peak dBFS")
    args = parser.parse_args()
    # Nothing here goes through a proxy: the page and the driver are both on loopback.
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"

    tools, why = find_tools()
    if tools is None:
        print("missing: " + why, flush=True)
        return TOOLS_MISSING
    checks = run(args, *tools)
    if checks.failures:
        print("%d checks failed" % len(checks.failures), flush=True)
        return 1
    print("every check held", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
