// What the programs say of their own command lines (yarvex, yarvex-dropfile,
// yarvex-web): --help in the GNU layout (the usage lines, the options with
// their value names, wrapped to 80 columns, the manual page last), and a
// usage error as one line that names the word at fault. Header-only: each
// program links CLI11 itself, and yarvex-dropfile no host library.
#pragma once
#include <CLI/CLI.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host::cli {

constexpr size_t kWidth = 80;              // xterm's, the Linux console's: what --help fits
constexpr size_t kDescriptionColumn = 30;  // where an option's words start, as ls --help has them

// TEXT's words filled into lines of at most `width` columns. The first line
// goes on from column `at`; each further one, and each line after a newline
// in TEXT, starts with `indent` blanks.
inline std::string wrap(const std::string& text, size_t indent, size_t at, size_t width = kWidth) {
  std::string out;
  size_t column = at;
  bool lineEmpty = true;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
      ++i;
      continue;
    }
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find_first_of(" \n", i);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(i, end - i);
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
    i = end;
  }
  return out;
}

// --help as GNU programs lay it out: "Usage:" and "  or:" lines, what the
// program does, the options (each with its value name, -h, --help and
// --version last), the app's footer, and a last line naming the manual page.
class Help : public CLI::Formatter {
 public:
  Help(std::vector<std::string> usages, std::string manual) : usages_(std::move(usages)), manual_(std::move(manual)) {
    column_width(kDescriptionColumn);
  }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out;
    for (size_t i = 0; i < usages_.size(); ++i) {
      const std::string lead = i == 0 ? "Usage: " : "  or:  ";
      out += lead + wrap(usages_[i], lead.size() + 4, lead.size()) + "\n";
    }
    out += wrap(app->get_description(), 0, 0) + "\n\n";
    std::vector<const CLI::Option*> last;
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) continue;
      if (opt == app->get_help_ptr() || opt->check_name("--version")) {
        last.push_back(opt);
        continue;
      }
      out += make_option(opt, false);
    }
    for (const CLI::Option* opt : last) out += make_option(opt, false);
    if (!app->get_footer().empty()) out += "\n" + wrap(app->get_footer(), 0, 0) + "\n";
    out += "\nSee " + manual_ + "(1) (man " + manual_ + ") for the whole of it.\n";
    return out;
  }

  std::string make_option(const CLI::Option* opt, bool) const override {
    std::string name = "  ";
    const auto& shorts = opt->get_snames();
    name += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    name += "--" + opt->get_lnames().front() + make_option_opts(opt);
    const size_t column = get_column_width();
    std::string out = name;
    if (name.size() + 2 > column) {
      out += "\n" + std::string(column, ' ');
    } else {
      out += std::string(column - name.size(), ' ');
    }
    return out + wrap(opt->get_description(), column, column) + "\n";
  }

  // The value's name as the manual page writes it (option_text), and
  // nothing of CLI11's own (TEXT, REQUIRED, Excludes:).
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_option_text().empty() ? "" : " " + opt->get_option_text();
  }

 private:
  std::vector<std::string> usages_;
  std::string manual_;
};

// A value that must be one of `words`: "'x' is not auto, tty or none".
inline CLI::Validator oneOf(std::vector<std::string> words) {
  return CLI::Validator(
      [words](std::string& value) -> std::string {
        for (const std::string& w : words)
          if (value == w) return {};
        std::string list;
        for (size_t i = 0; i < words.size(); ++i)
          list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
        return "'" + value + "' is not " + list;
      },
      "");
}

// A whole number from `low` to `high`.
inline CLI::Validator numberFrom(long low, long high) {
  return CLI::Validator(
      [low, high](std::string& value) -> std::string {
        bool digits = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
        if (digits && std::stol(value) >= low && std::stol(value) <= high) return {};
        return "'" + value + "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
      },
      "");
}

// What is wrong with the command line's words before CLI11 reads them, in
// the order a reader meets it: an option the program does not have, an
// option without the value it takes, one that takes a single value given
// twice; and, for a program that takes no words besides options (`words`
// false), a word that is none. Looks no further than "--" and, for a
// program whose first word that is no option begins its own part of the
// line (yarvex's command tail, `words` true), than that word. CLI11 alone
// would report a missing required option first, or a count of values.
inline std::optional<std::string> wrongWord(const CLI::App& app, int argc, char** argv, bool words) {
  auto optionLike = [](const std::string& w) {
    return w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]));
  };
  std::map<const CLI::Option*, int> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (!optionLike(word)) {
      if (words) break;
      return "unexpected argument '" + word + "' (see --help)";
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const CLI::Option* opt = app.get_option_no_throw(name);
    if (opt == nullptr) return "unknown option " + name + " (see --help)";
    if (opt->get_items_expected_min() > 0 && equals == std::string::npos) {
      if (i + 1 >= argc || optionLike(argv[i + 1]))
        return name + " needs a value (" + (opt->get_option_text().empty() ? "one" : opt->get_option_text()) + ")";
      ++i;
    }
    if (++seen[opt] > 1 && opt->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw &&
        opt->get_items_expected_max() <= 1)
      return name + " is given more than once";
  }
  return std::nullopt;
}

}  // namespace host::cli
