// --help and the manual page say the same: every option and line kind that
// --help lists has an entry in doc/vellomar.1 whose first paragraph is
// --help's words, the manual describes nothing that --help lacks, and the
// synopsis is the usage line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/launch_options.h"

namespace vellomar::host {
namespace {

// Names the page in messages only; SayTheSame opens the file by a path of its own under
// VELLOMAR_SOURCE_DIR.
const char* const kManPage = "doc/vellomar.1";

// Empty lines inside the text are kept, since parse_manual ends a paragraph at one. A newline at
// the very end adds no extra line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of blanks as one blank, none at the ends.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  // The loop never puts two blanks in a row, so at most one is left to remove.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Changes ASCII letters only, whatever the locale. It lets the help's "defaults:" match
// "Defaults:" at the start of a sentence in the manual.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// Both parsers fill this with squeezed strings, so that differences can compare terms and texts
// with plain equality, whatever the line breaks or column padding.
struct Entry {
  std::string term;
  std::string text;
};

// ---------------------------------------------------------------- --help

struct Help {
  std::string usage;               // after "usage: "
  std::vector<Entry> entries;      // options and line kinds
  std::vector<std::string> notes;  // other lines, such as the defaults
  // Lines parse_help could not read; differences puts them at the head of its findings, so a
  // malformed help fails the test instead of being skipped.
  std::vector<std::string> problems;
};

// usage: vellomar [...]          (further lines beginning with '[' go on)
//   TERM  TEXT                   an entry: TERM, two blanks or more, TEXT
//         TEXT                   more of it, in TEXT's column
// LINE: TERM  TEXT               an entry, the label read as blanks
// label: words                   a note
Help parse_help(const std::string& text) {
  Help help;
  std::size_t column = 0;  // of the last entry's text; 0: none
  bool in_usage = false;
  for (std::string line : lines_of(text)) {
    if (squeeze(line).empty()) continue;
    if (line.rfind("usage: ", 0) == 0) {
      help.usage = line.substr(7);
      in_usage = true;
      continue;
    }
    // Indexing the squeezed line is valid because blank lines were skipped above. The first line
    // that does not go on with '[' ends the usage for good.
    if (in_usage && squeeze(line)[0] == '[') {
      help.usage += " " + line;
      continue;
    }
    in_usage = false;
    // Replaces the five characters "LINE:" with as many blanks, which keeps the columns: in "LINE:
    // pty      a new" the term stays at 6 and the text at 15, where the following lines continue
    // it.
    if (line.rfind("LINE: ", 0) == 0) line.replace(0, 5, 5, ' ');
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == 0) {
      help.notes.push_back(squeeze(line));
      // Forgets the text column, so an indented line after a note starts an entry of its own and
      // is not added to the one before the note.
      column = 0;
      continue;
    }
    // Tested before the search for a gap, because a continuation line need not contain two blanks
    // and would otherwise be reported as a problem.
    if (column != 0 && indent == column) {
      help.entries.back().text += " " + line;
      continue;
    }
    // The first double blank ends the term, so single blanks may stand inside it. In "  --com1
    // LINE  wire COM1" the indent is 2, the gap 13 and the text column 15.
    const std::size_t gap = line.find("  ", indent);
    if (gap == std::string::npos) {
      help.problems.push_back("--help line is not TERM, two blanks, text: \"" + line + "\"");
      column = 0;
      continue;
    }
    column = line.find_first_not_of(' ', gap);
    help.entries.push_back({squeeze(line.substr(indent, gap - indent)), line.substr(column)});
  }
  help.usage = squeeze(help.usage);
  // Continuation lines were added with their indentation, so the texts are squeezed once they are
  // complete.
  for (Entry& e : help.entries) e.text = squeeze(e.text);
  return help;
}

// ---------------------------------------------------------------- the manual

// The words of roff text, without font changes and with the escapes the
// page uses read as their characters.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'f') {
      ++i;  // \fB, \fI, \fR, \fP
    } else if (c == '-' || c == 'e' || c == '\\') {
      out += c == 'e' ? '\\' : c;
    } else if (c == '&') {
    } else if (c == ' ') {
      out += ' ';
    } else if (c == '(' && i + 2 < text.size()) {
      // A two-character name follows the parenthesis. The three quote names become a plain double
      // quote; another name is kept as written, so it shows up as a difference instead of
      // vanishing.
      const std::string name = text.substr(i + 1, 2);
      i += 2;
      out += name == "dq" || name == "lq" || name == "rq" ? "\"" : "\\(" + name;
    } else {
      // An escape not handled above stays in the text with its backslash, for the same reason.
      out += '\\';
      out += c;
    }
  }
  return out;
}

// Macro arguments: blanks split them, double quotes group them.
std::vector<std::string> arguments(const std::string& rest) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    std::string arg;
    if (rest[i] == '"') {
      // A missing closing quote takes the rest of the line. The step past the quote may then leave
      // i beyond the end, which the outer condition catches.
      for (++i; i < rest.size() && rest[i] != '"'; ++i) arg += rest[i];
      ++i;
    } else {
      for (; i < rest.size() && rest[i] != ' '; ++i) arg += rest[i];
    }
    args.push_back(arg);
  }
  return args;
}

// Macros outside this list count as requests without text, and in parse_manual such a request ends
// an entry's paragraph. A font macro missing here would therefore cut the paragraph short.
bool is_font_macro(const std::string& name) {
  for (const char* m : {"B", "I", "R", "SB", "SM", "BI", "IB", "BR", "RB", "IR", "RI"})
    if (name == m) return true;
  return false;
}

// The text one input line puts on the page; a request that puts none gives
// nothing, `text` false.
std::string text_of(const std::string& line, bool& text) {
  text = true;
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return unescape(line);
  const std::size_t end = line.find(' ');
  const std::string name = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  if (!is_font_macro(name)) {
    text = false;
    return {};
  }
  const std::vector<std::string> args = arguments(end == std::string::npos ? "" : line.substr(end + 1));
  // Two-letter font macros set their arguments in turn without a blank between them, so .BI
  // \-\-com1 " LINE" gives "--com1 LINE" with the blank from inside the quotes. SB and SM are
  // single fonts and join with blanks, as .B does.
  const bool alternating = name.size() == 2 && name != "SB" && name != "SM";
  std::string out;
  for (const std::string& arg : args) out += (out.empty() || alternating ? "" : " ") + arg;
  // Escapes are read after the split, so a quote that comes from \(dq cannot group arguments.
  return unescape(out);
}

struct Manual {
  std::string synopsis;
  // The notes of --help may stand anywhere on the page, so they are looked up here and not among
  // the entries.
  std::string all_text;
  std::vector<Entry> entries;  // under OPTIONS and LINES: the tag and the first paragraph
};

Manual parse_manual(const std::string& page) {
  Manual manual;
  std::string section;
  const std::vector<std::string> lines = lines_of(page);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".\\\"", 0) == 0) continue;
    if (line.rfind(".SH ", 0) == 0) {
      section = squeeze(unescape(line.substr(4)));
      // A quoted heading loses its first and last character, so .SH "OPTIONS" is the same section
      // as .SH OPTIONS.
      if (!section.empty() && section.front() == '"') section = section.substr(1, section.size() - 2);
      continue;
    }
    bool text = false;
    const std::string words = text_of(line, text);
    if (text) {
      manual.all_text += " " + words;
      if (section == "SYNOPSIS") manual.synopsis += " " + words;
    }
    // Tagged paragraphs of other sections, such as keys, are not entries and need no counterpart
    // in --help. A .TP on the last line has no tag to read.
    if (line != ".TP" || (section != "OPTIONS" && section != "LINES") || i + 1 == lines.size()) continue;
    Entry entry;
    entry.term = squeeze(text_of(lines[++i], text));
    // The tag and paragraph lines are consumed here and never reach the top of the outer loop, so
    // their words are added to all_text by hand.
    manual.all_text += " " + entry.term;
    while (i + 1 < lines.size()) {
      // Looks at the next line without consuming it. Whatever ends the paragraph, such as .IP, .TP
      // or .SH, is left for the outer loop, which needs to see the last two.
      const std::string words_of_next = text_of(lines[i + 1], text);
      // An empty line counts as text for text_of, so it takes a test of its own to end the
      // paragraph.
      if (!text || squeeze(lines[i + 1]).empty()) break;
      entry.text += " " + words_of_next;
      ++i;
    }
    entry.text = squeeze(entry.text);
    manual.all_text += " " + entry.text;
    manual.entries.push_back(entry);
  }
  manual.synopsis = squeeze(manual.synopsis);
  manual.all_text = squeeze(manual.all_text);
  return manual;
}

// ---------------------------------------------------------------- the check

std::vector<std::string> differences(const std::string& help_text, const std::string& page) {
  const Help help = parse_help(help_text);
  const Manual manual = parse_manual(page);
  std::vector<std::string> found = help.problems;
  const std::string where = kManPage;
  // Without this, a help text that yields no entries would pass the loop below without a single
  // comparison.
  if (help.entries.empty()) found.push_back("--help lists no option or line kind");
  if (help.usage != manual.synopsis)
    found.push_back("the SYNOPSIS of " + where + " is not --help's usage line\n  --help: " + help.usage +
                    "\n  " + where + ": " + manual.synopsis);
  for (const Entry& h : help.entries) {
    // Looks for the option word alone: "--com1 LINE" is searched as "--com1". Line kinds such as
    // pty do not start with two dashes and are exempt.
    if (h.term.rfind("--", 0) == 0 && help.usage.find(h.term.substr(0, h.term.find(' '))) == std::string::npos)
      found.push_back("--help's usage line lacks " + h.term);
    const Entry* m = nullptr;
    // There is no early exit, so if a term appears twice in the manual the last entry is the one
    // compared.
    for (const Entry& e : manual.entries)
      if (e.term == h.term) m = &e;
    if (m == nullptr) {
      found.push_back("--help lists \"" + h.term + "\", " + where +
                      " has no entry for it: add one under OPTIONS or LINES (.TP, the term, then --help's "
                      "words as its first paragraph)");
    } else if (m->text != h.text) {
      found.push_back("the first paragraph of \"" + h.term + "\" in " + where + " is not --help's words\n  --help: " +
                      h.text + "\n  " + where + ": " + m->text);
    }
  }
  // The other direction: the loop above starts from --help and cannot notice an entry that only
  // the manual has.
  for (const Entry& m : manual.entries) {
    bool listed = false;
    for (const Entry& h : help.entries) listed = listed || h.term == m.term;
    if (!listed) found.push_back(where + " describes \"" + m.term + "\", which --help does not list");
  }
  for (const std::string& note : help.notes)
    if (lower(manual.all_text).find(lower(note)) == std::string::npos)
      found.push_back("--help says \"" + note + "\", " + where + " does not");
  return found;
}

// A file that cannot be opened gives an empty string, which SayTheSame turns into a failure before
// comparing.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(HelpAndManPage, SayTheSame) {
  const std::string page = read_file(VELLOMAR_SOURCE_DIR "/doc/vellomar.1");
  ASSERT_FALSE(page.empty()) << "cannot read " << VELLOMAR_SOURCE_DIR "/doc/vellomar.1";
  // Gathers the differences into one failure, so a single run shows everything there is to update.
  std::string report;
  for (const std::string& d : differences(usage_text(), page)) report += d + "\n";
  if (!report.empty())
    ADD_FAILURE() << "--help and the manual page differ: update " << kManPage
                  << " together with --help (src/app/launch_options.cpp):\n"
                  << report;
}

// The check itself, on small pages: each kind of drift is caught.
TEST(HelpAndManPage, CheckFindsEachDrift) {
  const std::string help =
      "usage: vellomar [--com1 LINE]\n"
      "         [--help]\n"
      "  --com1 LINE  wire COM1\n"
      "  --help       print this help and exit\n"
      "LINE: pty      a new pseudo-terminal;\n"
      "               \"COM1 is /dev/pts/N\" goes to stderr\n"
      "defaults: --com1 loopback\n";
  // Exercises the reader as well: "wire" and .B COM1 join to "wire COM1", .IP keeps "More about
  // it." out of the comparison, and the key under KEYS is not reported as unknown to --help.
  const std::string page =
      ".TH VELLOMAR 1\n"
      ".SH SYNOPSIS\n"
      "\\fBvellomar\\fR [\\fB\\-\\-com1\\fR \\fILINE\\fR]\n"
      "[\\fB\\-\\-help\\fR]\n"
      ".SH OPTIONS\n"
      ".TP\n"
      ".BI \\-\\-com1 \" LINE\"\n"
      "wire\n"
      ".B COM1\n"
      ".IP\n"
      "More about it.\n"
      ".TP\n"
      ".B \\-\\-help\n"
      "print this help and exit\n"
      ".PP\n"
      "Defaults: \\-\\-com1 loopback.\n"
      ".SH LINES\n"
      ".TP\n"
      ".B pty\n"
      "a new pseudo-terminal; \\(dqCOM1 is /dev/pts/N\\(dq goes\n"
      "to stderr\n"
      ".SH KEYS\n"
      ".TP\n"
      ".B Alt\\-X\n"
      "exit\n";
  // The unchanged pair has to agree first; otherwise a case below could pass on a difference it
  // did not cause.
  EXPECT_EQ(differences(help, page), std::vector<std::string>{});

  struct Case {
    const char* name;
    std::string help;
    std::string page;
    std::string expected;  // the start of the one difference found
  };
  // Changes the first occurrence only. The searched words must be present: find would otherwise
  // return npos and replace would throw.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"new option", replaced(help, "  --help ", "  --vt-keys    send VT keys\n  --help "), page,
       "--help lists \"--vt-keys\", doc/vellomar.1 has no entry"},
      {"new kind", help + "      tcp:HOST:PORT  a raw TCP byte stream\n", page,
       "--help lists \"tcp:HOST:PORT\", doc/vellomar.1 has no entry"},
      {"changed words", replaced(help, "wire COM1", "wire COM1 to LINE"), page,
       "the first paragraph of \"--com1 LINE\" in doc/vellomar.1 is not --help's words"},
      {"dropped option", replaced(help, "  --help       print this help and exit\n", ""), page,
       "doc/vellomar.1 describes \"--help\", which --help does not list"},
      {"changed default", replaced(help, "--com1 loopback", "--com1 pty"), page,
       "--help says \"defaults: --com1 pty\", doc/vellomar.1 does not"},
      {"usage grew", replaced(help, "[--help]", "[--help] [--version]"), page,
       "the SYNOPSIS of doc/vellomar.1 is not --help's usage line"},
      {"one blank after the term", replaced(help, "--help       print", "--help print"), page,
       "--help line is not TERM, two blanks, text"},
      {"option not in usage", replaced(help, "[--com1 LINE]", "[--com2 LINE]"),
       replaced(page, "\\fB\\-\\-com1\\fR", "\\fB\\-\\-com2\\fR"), "--help's usage line lacks --com1 LINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    bool caught = false;
    // One change can cause several findings: the new --vt-keys is missing from the manual and from
    // the usage line. A case passes when one of them starts with the expected words, and the
    // others are printed if none does.
    for (const std::string& d : differences(c.help, c.page)) {
      all += d + "\n";
      caught = caught || d.rfind(c.expected, 0) == 0;
    }
    EXPECT_TRUE(caught) << "expected: " << c.expected << "\nfound:\n" << all;
  }
}

}  // namespace
}  // namespace vellomar::host
