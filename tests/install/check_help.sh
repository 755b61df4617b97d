#!/usr/bin/env bash
# Checks the help pages against themselves and against the program: every local link and
# anchor resolves, nothing is loaded from elsewhere and no script runs, the preset table
# lists the program's presets in its order, and every status, retry and error text the
# program shows is quoted word for word.
#   check_help.sh SOURCE_DIR
set -u
SOURCE=${1:?source directory}
exec python3 - "$SOURCE" <<'PY'
import html.parser, os, re, sys

source = sys.argv[1]
help_dir = os.path.join(source, "docs", "help")
failures = []

class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.links, self.scripts, self.text = set(), [], 0, []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a: self.ids.add(a["id"])
        if tag == "script": self.scripts += 1
        for key in ("href", "src"):
            if key in a: self.links.append((tag, a[key]))
    def handle_data(self, data):
        self.text.append(data)

pages = {}
for name in sorted(os.listdir(help_dir)):
    if name.endswith(".html"):
        p = Page()
        with open(os.path.join(help_dir, name), encoding="utf-8") as f:
            p.feed(f.read())
        pages[name] = p
if "index.html" not in pages:
    failures.append("docs/help/index.html missing")

for name, p in pages.items():
    if p.scripts:
        failures.append(f"{name}: has a script")
    for tag, target in p.links:
        if re.match(r"^[a-z]+:", target):
            failures.append(f"{name}: <{tag}> points outside the help: {target}")
            continue
        file, _, anchor = target.partition("#")
        file = file or name
        if not os.path.isfile(os.path.join(help_dir, file)):
            failures.append(f"{name}: link to missing file {target}")
        elif anchor and (file not in pages or anchor not in pages[file].ids):
            failures.append(f"{name}: link to missing anchor {target}")

def page_text(name):
    return re.sub(r"\s+", " ", "".join(pages[name].text)) if name in pages else ""

# The preset table: "<td>N</td><td>TEXT</td>" for every preset, in the program's order.
with open(os.path.join(source, "src", "encoder", "encoder_preset.cpp"), encoding="utf-8") as f:
    presets = re.findall(r'\{"([^"]+)",', f.read())
if len(presets) != 26:
    failures.append(f"expected 26 presets in encoder_preset.cpp, found {len(presets)}")
with open(os.path.join(help_dir, "presets.html"), encoding="utf-8") as f:
    rows = re.findall(r"<tr><td>(\d+)</td><td>([^<]+)</td>", f.read())
expected = [(str(i), t) for i, t in enumerate(presets)]
if rows != expected:
    wrong = [r for r in rows if r not in expected] + [e for e in expected if e not in rows]
    failures.append(f"presets.html table differs from the program's presets: {wrong}")

# Every text the front ends show for the session, quoted in the help.
texts = []
for header in ("session_event.cpp", "session_event.h"):
    with open(os.path.join(source, "src", "session", header), encoding="utf-8") as f:
        texts += re.findall(r'(?:return|=) "([^"]+)"', f.read())
if len(texts) < 15:
    failures.append(f"only {len(texts)} texts found in session_event.*: has the source moved?")
everything = " ".join(page_text(n) for n in pages)
for t in texts:
    if t not in everything:
        failures.append(f"the help does not quote the program's text: {t!r}")

for f in failures:
    print("FAIL:", f)
print(f"{len(pages)} pages, {len(presets)} presets, {len(texts)} program texts checked")
sys.exit(1 if failures else 0)
PY
