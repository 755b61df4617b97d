#!/usr/bin/env bash
# Checks the help pages against themselves and against the program: every local link and
# anchor resolves, nothing is loaded from elsewhere and no script runs, the preset table
# lists the program's presets in its order, the title sources' table lists the Metadata Settings
# box's sources in its order, and every status, retry and error text the program shows
# (the session's, the title sources' failures, the Metadata Settings box's messages) is
# quoted word for word.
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
# The first 26 rows are stored in settings files and only ever added to.
if len(presets) < 26:
    failures.append(f"expected at least 26 presets in encoder_preset.cpp, found {len(presets)}")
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

def read_source(*parts):
    with open(os.path.join(source, "src", *parts), encoding="utf-8") as f:
        return f.read()

def unescape(literal):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), literal)

def literals(code):
    """The C++ string literals in code, in order, unescaped."""
    return [unescape(l) for l in re.findall(r'"((?:[^"\\\n]|\\.)*)"', code)]

def enum_count(header, name):
    m = re.search(r"enum class " + name + r"\b[^{]*\{([^}]*)\}", header)
    # Comments may hold commas of their own.
    body = re.sub(r"//[^\n]*", "", m.group(1)) if m else ""
    return len([e for e in body.split(",") if e.strip()]) if m else -1

# The title sources' failure texts: one per `return` in MetadataFailureText, each possibly
# several adjacent literals with line breaks; the help breaks its lines where it likes, so
# both sides are compared with their white space folded.
runner = read_source("metadata", "metadata_runner.cpp")
runner_header = read_source("metadata", "metadata_runner.h")
body = re.search(r"MetadataFailureText\([^)]*\)\s*\{(.*?)\n\}", runner, re.S)
failure_texts = []
if body:
    for ret in re.findall(r'return((?:\s*"(?:[^"\\]|\\.)*")+)\s*;', body.group(1)):
        failure_texts.append(re.sub(r"\s+", " ", "".join(literals(ret))).strip())
if len(failure_texts) != enum_count(runner_header, "MetadataFailure") or not failure_texts:
    failures.append(f"found {len(failure_texts)} failure texts in MetadataFailureText for "
                    f"{enum_count(runner_header, 'MetadataFailure')} failures: has the source moved?")
texts += failure_texts

# The Metadata Settings box: its messages, and its source list, which titles.html's table
# id="source-list" names in the program's order.
dialog = read_source("ui", "metadata_dlg.cpp")
box_messages = re.findall(r'const QString k\w+Message = QStringLiteral\("([^"%]+)"\)', dialog)
if len(box_messages) < 2:
    failures.append(f"only {len(box_messages)} messages found in metadata_dlg.cpp: has the source moved?")
texts += box_messages
source_list = re.search(r'\{\s*"File"(?:\s*,\s*"[^"]*")*\s*\}', dialog)
sources = literals(source_list.group(0)) if source_list else []
if len(sources) != enum_count(runner_header, "MetadataSource"):
    failures.append(f"found {len(sources)} title sources in metadata_dlg.cpp for "
                    f"{enum_count(runner_header, 'MetadataSource')} in metadata_runner.h: has the source moved?")
texts += sources
titles_html = ""
if os.path.isfile(os.path.join(help_dir, "titles.html")):
    with open(os.path.join(help_dir, "titles.html"), encoding="utf-8") as f:
        titles_html = f.read()
table = re.search(r'<table id="source-list">(.*?)</table>', titles_html, re.S)
listed = re.findall(r"<tr><td><b>([^<]+)</b></td>", table.group(1)) if table else []
if listed != sources:
    failures.append(f"titles.html source-list table {listed} differs from the program's list {sources}")

everything = " ".join(page_text(n) for n in pages)
for t in texts:
    if t not in everything:
        failures.append(f"the help does not quote the program's text: {t!r}")

for f in failures:
    print("FAIL:", f)
print(f"{len(pages)} pages, {len(presets)} presets, {len(texts)} program texts checked")
sys.exit(1 if failures else 0)
PY
