// Writes the manual page quorvalet-encoder.conf(5) from its template, with every key of the
// settings file.
//
// The keys and their defaults come from the settings store itself: a default Settings with one
// further output is saved through the store into a temporary file and read back, so the page
// lists what the program writes, and as it writes it. What each key means comes from
// docs/man/settings-keys.txt. A key the store writes that the texts do not describe, or one
// they describe that the store does not write, is an error: nothing is written and the build
// stops, so the page cannot fall behind the program.
//
//   settings_page TEMPLATE KEYS EPOCH OUTPUT
//
// EPOCH (seconds since 1970) gives the page's date, so two builds of one source give the same
// bytes.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "product/product.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace {

// The store writes each further output's keys into a group of its own, "Output 2" and on; the
// page describes them once, under this name.
constexpr std::string_view kOutputGroupPrefix = "Output ";
constexpr std::string_view kOutputGroupOnPage = "Output N";

// The template's line that the keys take the place of.
constexpr std::string_view kKeysLine = "@KEYS@";

struct StoredKey {
  std::string group;  // as the page names it
  std::string name;
  QVariant value;  // the default, as the file holds it
};

struct DescribedKey {
  std::string name;
  std::string values;
  std::vector<std::string> paragraphs;  // lines joined with '\n'
  int line = 0;
};

struct DescribedGroup {
  std::string name;
  std::vector<std::string> paragraphs;
  std::vector<DescribedKey> keys;
  int line = 0;
};

std::string GroupOnPage(const QString& group) {
  const QString prefix =
      QString::fromLatin1(kOutputGroupPrefix.data(), static_cast<qsizetype>(kOutputGroupPrefix.size()));
  bool number = false;
  if (group.startsWith(prefix)) group.mid(prefix.size()).toInt(&number);
  return number ? std::string(kOutputGroupOnPage) : group.toStdString();
}

// Every key the store writes for a first run, with its value.
std::optional<std::vector<StoredKey>> StoredKeys(std::string& error) {
  const QTemporaryDir dir;
  if (!dir.isValid()) {
    error = "no temporary folder: " + dir.errorString().toStdString();
    return std::nullopt;
  }
  const QString path = dir.filePath(QStringLiteral("defaults.conf"));
  qv::Settings defaults;
  defaults.outputs.emplace_back();  // so that a further output's group is written too
  if (!qv::SettingsStore(path.toStdString()).Save(defaults)) {
    error = "the settings store could not write " + path.toStdString();
    return std::nullopt;
  }
  const QSettings file(path, QSettings::IniFormat);
  std::vector<StoredKey> keys;
  for (const QString& key : file.allKeys()) {
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    keys.push_back({slash < 0 ? std::string() : GroupOnPage(key.left(slash)), key.mid(slash + 1).toStdString(),
                    file.value(key)});
  }
  return keys;
}

std::string Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// The descriptions, in the file's order; see the file's head for its form.
std::optional<std::vector<DescribedGroup>> Descriptions(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<DescribedGroup> groups;
  std::vector<std::string>* paragraphs = nullptr;  // where the next text line goes
  bool blank = false;
  int number = 0;
  auto fail = [&](const std::string& why) {
    error = path + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with('#')) continue;
    if (Trimmed(line).empty()) {
      blank = true;
      continue;
    }
    if (line.starts_with(' ')) {
      if (paragraphs == nullptr) return fail("text before any group or key");
      if (paragraphs->empty() || blank) {
        paragraphs->push_back(Trimmed(line));
      } else {
        paragraphs->back() += "\n" + Trimmed(line);
      }
      blank = false;
      continue;
    }
    blank = false;
    if (line.starts_with('[')) {
      if (!line.ends_with(']')) return fail("a group's line ends in ']'");
      const std::string name = line.substr(1, line.size() - 2);
      for (const DescribedGroup& group : groups) {
        if (group.name == name) return fail("group [" + name + "] again");
      }
      groups.push_back({name, {}, {}, number});
      paragraphs = &groups.back().paragraphs;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return fail("neither a group, nor \"Key = VALUES\", nor indented text");
    if (groups.empty()) return fail("a key before any group");
    DescribedKey key{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)), {}, number};
    if (key.name.empty() || key.values.empty()) return fail("a key's line is \"Key = VALUES\"");
    std::vector<DescribedKey>& keys = groups.back().keys;
    for (const DescribedKey& described : keys) {
      if (described.name == key.name) return fail("key \"" + key.name + "\" again in [" + groups.back().name + "]");
    }
    keys.push_back(std::move(key));
    paragraphs = &keys.back().paragraphs;
  }
  for (const DescribedGroup& group : groups) {
    number = group.line;
    if (group.keys.empty()) return fail("group [" + group.name + "] describes no key");
    for (const DescribedKey& key : group.keys) {
      number = key.line;
      if (key.paragraphs.empty()) return fail("key \"" + key.name + "\" has no text");
    }
  }
  return groups;
}

// Text in roff: backslashes and hyphens escaped (a hyphen in an option or a value is to be
// typed as it is), and each line that would begin with a control character ('.' or '\'')
// protected; `lineStart`: the text begins a line.
std::string Escaped(std::string_view text, bool lineStart = true) {
  std::string out;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// A text of the descriptions in roff: escaped, with `text` set in bold and *text* in italics;
// nullopt when a mark is not closed on the line it opens on.
std::optional<std::string> Marked(std::string_view text) {
  std::string out;
  std::string plain;  // since the last mark
  char open = 0;
  for (const char c : text) {
    if ((c == '`' || c == '*') && (open == 0 || open == c)) {
      out += Escaped(plain, out.empty() || out.ends_with('\n')) + (open != 0 ? "\\fR" : c == '`' ? "\\fB" : "\\fI");
      plain.clear();
      open = open == 0 ? c : 0;
      continue;
    }
    if (c == '\n' && open != 0) return std::nullopt;
    plain += c;
  }
  if (open != 0) return std::nullopt;
  return out + Escaped(plain, out.empty() || out.ends_with('\n'));
}

// The default as the page shows it: a password's is none, an empty text's is empty.
std::string DefaultText(const QVariant& value) {
  if (value.typeId() == QMetaType::QByteArray) return "none";
  const std::string text = value.typeId() == QMetaType::QStringList
                               ? value.toStringList().join(QStringLiteral(", ")).toStdString()
                               : value.toString().toStdString();
  // Set as a whole, never broken at a hyphen: a path or an address is copied as it is.
  return text.empty() ? "empty" : "\\fB\\%" + Escaped(text) + "\\fR";
}

// The keys' part of the page, or nullopt with `error` naming every key that is on one side only.
std::optional<std::string> KeySections(const std::vector<StoredKey>& stored, const std::vector<DescribedGroup>& groups,
                                       const std::string& descriptionsPath, std::string& error) {
  std::set<std::pair<std::string, std::string>> described;
  for (const DescribedGroup& group : groups) {
    for (const DescribedKey& key : group.keys) described.insert({group.name, key.name});
  }
  std::set<std::pair<std::string, std::string>> written;
  std::string mismatch;
  for (const StoredKey& key : stored) {
    written.insert({key.group, key.name});
    if (!described.contains({key.group, key.name})) {
      mismatch += "\n  the settings store writes [" + key.group + "] " + key.name + ", which " + descriptionsPath +
                  " does not describe";
    }
  }
  for (const DescribedGroup& group : groups) {
    for (const DescribedKey& key : group.keys) {
      if (!written.contains({group.name, key.name})) {
        mismatch += "\n  " + descriptionsPath + ":" + std::to_string(key.line) + " describes [" + group.name + "] " +
                    key.name + ", which the settings store does not write";
      }
    }
  }
  if (!mismatch.empty()) {
    error = "the keys differ:" + mismatch;
    return std::nullopt;
  }

  std::ostringstream page;
  // Every text of the descriptions, marked up; the first that is not is the error.
  bool marked = true;
  auto text = [&](const std::string& paragraph) {
    const std::optional<std::string> out = Marked(paragraph);
    if (!out && marked) {
      error = descriptionsPath + ": a ` or * is not closed on its line in: " + paragraph;
      marked = false;
    }
    return out.value_or(std::string());
  };
  for (const DescribedGroup& group : groups) {
    page << ".SS \"[" << Escaped(group.name) << "]\"\n";
    for (size_t i = 0; i < group.paragraphs.size(); ++i) {
      if (i > 0) page << ".PP\n";
      page << text(group.paragraphs[i]) << "\n";
    }
    for (const DescribedKey& key : group.keys) {
      const auto value = std::find_if(stored.begin(), stored.end(), [&](const StoredKey& s) {
        return s.group == group.name && s.name == key.name;
      });
      page << ".TP\n.B " << Escaped(key.name) << "\n";
      page << "Values: " << Escaped(key.values) << ".\n.br\nDefault: " << DefaultText(value->value) << ".\n.br\n";
      for (size_t i = 0; i < key.paragraphs.size(); ++i) {
        if (i > 0) page << ".IP\n";
        page << text(key.paragraphs[i]) << "\n";
      }
    }
  }
  if (!marked) return std::nullopt;
  return page.str();
}

// "January 2027", as help2man dates the other pages, in UTC.
std::optional<std::string> PageDate(std::string_view epochText) {
  long long epoch = 0;
  const auto [end, ec] = std::from_chars(epochText.data(), epochText.data() + epochText.size(), epoch);
  if (ec != std::errc() || end != epochText.data() + epochText.size()) return std::nullopt;
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const std::time_t time = static_cast<std::time_t>(epoch);
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) return std::nullopt;
  return std::string(kMonths[utc.tm_mon]) + " " + std::to_string(utc.tm_year + 1900);
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int Fail(const std::string& why) {
  std::cerr << "settings_page: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: settings_page TEMPLATE KEYS EPOCH OUTPUT");
  const std::string templatePath = argv[1];
  const std::string descriptionsPath = argv[2];
  const std::string output = argv[4];
  const std::optional<std::string> date = PageDate(argv[3]);
  if (!date) return Fail(std::string("not a time in seconds since 1970: ") + argv[3]);

  std::string error;
  const std::optional<std::vector<StoredKey>> stored = StoredKeys(error);
  if (!stored) return Fail(error);
  const std::optional<std::vector<DescribedGroup>> groups = Descriptions(descriptionsPath, error);
  if (!groups) return Fail(error);
  const std::optional<std::string> keys = KeySections(*stored, *groups, descriptionsPath, error);
  if (!keys) return Fail(error);

  std::ifstream in(templatePath);
  if (!in) return Fail("cannot read " + templatePath);
  std::ostringstream page;
  // The template's own comment at its head is about the template; the page says where it
  // comes from instead.
  page << ".\\\" Made by settings_page from docs/man/quorvalet-encoder.conf.5.in and docs/man/settings-keys.txt:\n"
       << ".\\\" edit those, not this file.\n";
  bool head = true;
  bool keysPlaced = false;
  for (std::string line; std::getline(in, line);) {
    if (head && line.starts_with(".\\\"")) continue;
    head = false;
    if (line == kKeysLine) {
      page << *keys;
      keysPlaced = true;
    } else if (line.starts_with(".TH ")) {
      page << Replaced(Replaced(line, "@DATE@", *date), "@VERSION@", qv::kProductVersion) << "\n";
    } else {
      page << line << "\n";
    }
  }
  if (!keysPlaced) return Fail(templatePath + " has no line " + std::string(kKeysLine));

  // Written whole or not at all: a page left half written would look up to date to the build.
  const std::string partial = output + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << page.str();
    if (!out.flush()) return Fail("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), output.c_str()) != 0) return Fail("cannot write " + output);
  return 0;
}
