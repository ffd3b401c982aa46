/*
 * Turns command-line words into typed values, or into text to print in their place. guard walks
 * the words first, settles help, version and most usage errors, and swaps each value for a
 * numbered token. build then mirrors the CommandSpec tree in CLI11, which checks required
 * arguments, conflicts and surplus words on the tokens, and convert maps tokens back to the real
 * words and parses them. The steps share pointers into the root CommandSpec, so it must stay in
 * place and unchanged throughout a parse.
 */
#include "mirvok_radar_cli/cmdline/parser.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::cmdline {

namespace {

constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

bool valid_utf8(std::string_view w) { return mirvok_radar_base::is_valid_utf8(w); }

// Positionals are skipped so that their names cannot be typed as options; nullptr means that the
// command has no such option.
const ArgSpec* find_long(const CommandSpec& c, std::string_view name) {
  for (const auto& a : c.args) {
    if (a.kind != ArgKind::Positional && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgSpec* find_short(const CommandSpec& c, char letter) {
  for (const auto& a : c.args) {
    if (a.kind != ArgKind::Positional && a.short_name == letter) return &a;
  }
  return nullptr;
}

// The chain starts with the root and so is never empty. It stops at the first unknown name, which
// lets a caller find the culprit: for two names with the second unknown it holds two entries, and
// path[2 - 1] is the bad one.
std::vector<const CommandSpec*> resolve(const CommandSpec& root, std::span<const std::string> path) {
  std::vector<const CommandSpec*> chain{&root};
  for (const auto& name : path) {
    const CommandSpec* sub = chain.back()->find_subcommand(name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return chain;
}

std::string command_words(const std::vector<const CommandSpec*>& chain) {
  std::string out;
  for (const auto* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// A command with subcommands ends early at <COMMAND>. Otherwise required options are spelled out,
// the rest being covered by [OPTIONS], and positionals come last wherever they were declared.
std::string usage_of(const std::vector<const CommandSpec*>& chain) {
  const CommandSpec& c = *chain.back();
  std::string out = command_words(chain);
  if (!c.subcommands.empty()) return out + " <COMMAND>";
  out += " [OPTIONS]";
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::Option && a.required) out += " " + a.display();
  }
  for (const auto& a : c.args) {
    if (a.kind != ArgKind::Positional) continue;
    out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    if (a.multiple) out += "...";
  }
  return out;
}

std::string possible_values(const ArgSpec& a) {
  std::string names;
  for (const auto& c : a.choices) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

// Help lines of one section: names padded to one column, then the help text; choices follow
// on lines of their own.
struct HelpLine {
  std::string names;
  std::string help;
  // Filled only when at least one choice has help of its own; otherwise the choice names are
  // already part of the help text.
  std::vector<Choice> choices;
};

// An empty section prints nothing, not even its title, so callers need not check first.
void write_section(std::string& out, std::string_view title, const std::vector<HelpLine>& lines) {
  if (lines.empty()) return;
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.names.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& l : lines) {
    out += fmt::format("  {:<{}}  {}\n", l.names, width, l.help);
    // The extra 1 makes room for the colon: choice names of 4 and 7 letters give a column of 8.
    std::size_t choice_width = 0;
    for (const auto& ch : l.choices) choice_width = std::max(choice_width, ch.name.size() + 1);
    for (const auto& ch : l.choices) {
      out += fmt::format("  {:<{}}    - {:<{}} {}\n", "", width, std::string(ch.name) + ":", choice_width, ch.help);
    }
  }
}

// The long_help switch changes just the opening text, and falls back to the short one when no long
// text is set.
std::string help_text(const std::vector<const CommandSpec*>& chain, bool long_help) {
  const CommandSpec& c = *chain.back();
  const bool is_root = chain.size() == 1;
  std::string out;
  const std::string& about = long_help && !c.long_about.empty() ? c.long_about : c.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_of(chain) + "\n";

  std::vector<HelpLine> commands;
  for (const auto& s : c.subcommands) commands.push_back({s.name, s.about, {}});
  // Listed at the root alone because guard accepts the word help only there.
  if (is_root && !c.subcommands.empty()) {
    commands.push_back({"help", "Print this message or the help of the given subcommand(s)", {}});
  }
  write_section(out, "Commands", commands);

  std::vector<HelpLine> positionals;
  std::vector<HelpLine> options;
  for (const auto& a : c.args) {
    if (a.hidden) continue;
    std::string help = a.help;
    if (a.default_text) help += fmt::format(" [default: {}]", *a.default_text);
    // Values without help lines of their own are listed on the option's line.
    const bool plain = std::all_of(a.choices.begin(), a.choices.end(), [](const Choice& ch) { return ch.help.empty(); });
    // plain is also true for an empty choice list, hence the separate test before listing values.
    if (!a.choices.empty() && plain) help += fmt::format(" [possible values: {}]", possible_values(a));
    const std::vector<Choice> choices = plain ? std::vector<Choice>{} : a.choices;
    if (a.kind == ArgKind::Positional) {
      positionals.push_back({"<" + a.value_name + ">" + (a.multiple ? "..." : ""), help, choices});
      continue;
    }
    // The four blanks match the width of "-o, ", so long names line up with or without a short
    // letter.
    std::string names = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
    names += a.display();
    options.push_back({names, help, choices});
  }
  options.push_back({"-h, --help", is_root && !c.long_about.empty() ? "Print help (see more with '--help')" : "Print help", {}});
  if (!c.version.empty()) options.push_back({"-V, --version", "Print version", {}});
  write_section(out, "Arguments", positionals);
  write_section(out, "Options", options);
  if (!c.footer.empty()) out += "\n" + c.footer + "\n";
  return out;
}

// Refusals carry true and 2, as does help shown because no command was given; requested help and
// version text carry false and 0.
Printed refuse(const std::vector<const CommandSpec*>& chain, std::string_view message) {
  return {fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_of(chain)), true, 2};
}

// What the pass before CLI11 found, or something to print instead. CLI11 sees option names,
// subcommand names and, for every value and positional word, an opaque token that it can
// neither take for an option nor for an empty value; the words themselves stay here.
struct Guarded {
  std::vector<std::string> words;
  // Indexed by the number inside each token, so entries must not be reordered or removed before
  // convert has run.
  std::vector<std::string> values;
  std::vector<std::string> path;

  // The token takes its number from the size before the push, so these two steps cannot be
  // swapped: the third value becomes \x01 followed by 2 and lands at index 2.
  void value(std::string w) {
    words.push_back(fmt::format("\x01{}", values.size()));
    values.push_back(std::move(w));
  }
};

std::variant<Guarded, Printed> guard(const CommandSpec& root, std::span<const std::string> args) {
  Guarded g;
  std::vector<const CommandSpec*> chain{&root};
  // Keyed by the address of the ArgSpec, so options with the same name on two command levels are
  // counted apart.
  std::map<const ArgSpec*, int> seen;
  bool only_positional = false;
  std::size_t words_at_level = 0;
  const auto help_of = [&](bool long_help) { return Printed{help_text(chain, long_help), false, 0}; };

  // The part of a word that names an option or a command; values are checked as they are read,
  // since a path may be any bytes.
  const auto name_part = [&](const CommandSpec& cur, const std::string& w) -> std::string_view {
    // An empty view passes the UTF-8 check, which leaves positional words to convert, where the
    // argument's own rule is known.
    if (only_positional || w == "-" || !w.starts_with('-')) return cur.subcommands.empty() ? std::string_view{} : w;
    if (w.starts_with("--")) return std::string_view(w).substr(0, w.find('='));
    // In -fo/path, with f a flag and o an option, only -fo is a name; the path after it may hold
    // arbitrary bytes.
    for (std::size_t j = 1; j < w.size(); ++j) {
      const ArgSpec* spec = find_short(cur, w[j]);
      if (spec != nullptr && spec->kind != ArgKind::Flag) return std::string_view(w).substr(0, j + 1);
    }
    return w;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const CommandSpec& cur = *chain.back();
    if (!valid_utf8(name_part(cur, w))) return refuse(chain, INVALID_UTF8);
    // Counts words since the last subcommand name, so that a bare command can be told from one
    // followed by options.
    ++words_at_level;

    // Handles a flag, or an option whose value is the next word. It returns something only on
    // refusal; on success it has queued the words.
    const auto take_value = [&](const ArgSpec& spec, std::string_view flag_word) -> std::optional<Printed> {
      if (++seen[&spec] > 1 && !spec.multiple) {
        return refuse(chain, fmt::format("the argument '{}' cannot be used multiple times", spec.display()));
      }
      if (spec.kind == ArgKind::Flag) {
        g.words.emplace_back(flag_word);
        return std::nullopt;
      }
      // A following word with a leading hyphen counts as a forgotten value unless the option
      // allows it. The attached form --name=-x skips this test.
      if (i + 1 >= args.size() || (args[i + 1].starts_with('-') && !spec.allow_hyphen)) {
        return refuse(chain, fmt::format("a value is required for '{}' but none was supplied", spec.display()));
      }
      g.words.emplace_back(flag_word);
      // Moving i forward keeps the main loop from reading the value again as a word of its own.
      g.value(args[++i]);
      return std::nullopt;
    };

    if (only_positional || w == "-" || !w.starts_with('-')) {
      if (!cur.subcommands.empty()) {
        if (!only_positional && chain.size() == 1 && w == "help") {
          std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
          auto target = resolve(root, rest);
          // The target includes the root, so a full match has one entry more than the names given.
          // A lone help matches the root itself and prints its help.
          if (target.size() != rest.size() + 1) {
            return refuse(chain, fmt::format("unrecognized subcommand '{}'", rest[target.size() - 1]));
          }
          return Printed{help_text(target, true), false, 0};
        }
        const CommandSpec* sub = only_positional ? nullptr : cur.find_subcommand(w);
        if (sub == nullptr) {
          return refuse(chain, only_positional ? fmt::format("unexpected argument '{}' found", w)
                                               : fmt::format("unrecognized subcommand '{}'", w));
        }
        chain.push_back(sub);
        g.path.push_back(w);
        g.words.push_back(w);
        // The new command starts its own count; without the reset the command's name would count
        // as a word given to it.
        words_at_level = 0;
        continue;
      }
      // Surplus positionals are not noticed here; CLI11 reports them later as extras.
      g.value(w);
      continue;
    }
    // The marker is not passed on to CLI11. It needs no such hint, since later words reach it as
    // tokens that do not start with a hyphen.
    if (w == "--") {
      only_positional = true;
      continue;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      // For --size=5 the equals sign is at index 6, so the name takes 6 - 2 = 4 characters after
      // the dashes.
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name == "help") return help_of(true);
      if (name == "version" && !cur.version.empty()) return Printed{cur.name + " " + cur.version + "\n", false, 0};
      const ArgSpec* spec = find_long(cur, name);
      if (spec == nullptr) return refuse(chain, fmt::format("unexpected argument '--{}' found", name));
      if (eq == std::string::npos) {
        if (auto p = take_value(*spec, w)) return *p;
        continue;
      }
      if (++seen[spec] > 1 && !spec->multiple) {
        return refuse(chain, fmt::format("the argument '{}' cannot be used multiple times", spec->display()));
      }
      if (spec->kind == ArgKind::Flag) {
        return refuse(chain, fmt::format("unexpected value '{}' for '{}' found; no more were expected", w.substr(eq + 1),
                                         spec->display()));
      }
      g.words.push_back("--" + name);
      // An empty text after the equals sign still counts as a value, because CLI11 sees a token in
      // its place.
      g.value(w.substr(eq + 1));
      continue;
    }
    // A cluster of short letters: flags, then at most one option taking the rest or the next word.
    for (std::size_t j = 1; j < w.size(); ++j) {
      const char letter = w[j];
      if (letter == 'h') return help_of(false);
      if (letter == 'V' && !cur.version.empty()) return Printed{cur.name + " " + cur.version + "\n", false, 0};
      const ArgSpec* spec = find_short(cur, letter);
      if (spec == nullptr) return refuse(chain, fmt::format("unexpected argument '-{}' found", std::string(1, letter)));
      const std::string short_word{'-', letter};
      // A flag, or an option at the end of the cluster, goes through take_value; an option with
      // letters after it takes those as its value below.
      if (spec->kind == ArgKind::Flag || j + 1 == w.size()) {
        if (auto p = take_value(*spec, short_word)) return *p;
        continue;
      }
      if (++seen[spec] > 1 && !spec->multiple) {
        return refuse(chain, fmt::format("the argument '{}' cannot be used multiple times", spec->display()));
      }
      std::string rest = w.substr(j + 1);
      // One equals sign is dropped, so -ofile and -o=file both give file, while -o==x gives =x.
      if (rest.starts_with('=')) rest.erase(0, 1);
      g.words.push_back(short_word);
      g.value(std::move(rest));
      break;
    }
  }
  const CommandSpec& last = *chain.back();
  if (!last.subcommands.empty() && last.subcommand_required) {
    if (words_at_level == 0 && last.help_on_empty) return Printed{help_text(chain, false), true, 2};
    std::string names;
    for (const auto& s : last.subcommands) names += (names.empty() ? "" : ", ") + s.name;
    return refuse(chain, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                     command_words(chain), names));
  }
  return g;
}

// The CLI11 description of a command, with each argument's CLI11 option kept beside it.
struct Built {
  // Keyed by address, so convert has to be given the very same CommandSpec objects that build saw,
  // not copies.
  std::map<const ArgSpec*, CLI::Option*> options;
  std::map<const CommandSpec*, CLI::App*> apps;
};

void build(CLI::App& app, const CommandSpec& spec, Built& built) {
  built.apps[&spec] = &app;
  // Without arguments this removes CLI11's own help flag; guard has already answered -h and
  // --help.
  app.set_help_flag();
  app.allow_extras(false);
  std::map<std::string, CLI::Option*, std::less<>> by_id;
  for (const auto& a : spec.args) {
    CLI::Option* opt = nullptr;
    if (a.kind == ArgKind::Positional) {
      opt = app.add_option("<" + a.value_name + ">", a.help);
      if (a.multiple) {
        opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        opt->expected(1);
      }
    } else {
      std::string names = "--" + a.long_name;
      if (a.short_name != 0) names += std::string(",-") + a.short_name;
      opt = a.kind == ArgKind::Flag ? app.add_flag(names, a.help) : app.add_option(names, a.help)->expected(1);
      // Keeps each occurrence of a repeatable option for convert to read. Repeats of the others
      // were refused in guard.
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    opt->required(a.required);
    built.options[&a] = opt;
    by_id[a.id] = opt;
  }
  // Needs its own pass, because an argument may name one declared after it. at throws for an id
  // that this command does not declare.
  for (const auto& a : spec.args) {
    for (const auto& other : a.conflicts) built.options[&a]->excludes(by_id.at(other));
    for (const auto& other : a.requires_) built.options[&a]->needs(by_id.at(other));
  }
  for (const auto& sub : spec.subcommands) build(*app.add_subcommand(sub.name, sub.about), sub, built);
  // Zero is allowed because guard reports a missing subcommand itself, with the list of names.
  if (!spec.subcommands.empty()) app.require_subcommand(0, 1);
}

// The typed values of one chosen command and, below it, of its chosen subcommand.
std::variant<Matches, std::string> convert(const CommandSpec& spec, const Built& built, const std::vector<std::string>& values) {
  Matches m;
  for (const auto& a : spec.args) {
    const CLI::Option* opt = built.options.at(&a);
    if (a.kind == ArgKind::Flag) {
      // Stored even when the flag is absent, so that reading it with one<bool> gives false instead
      // of a missing-argument error.
      m.put(a.id, opt->count() > 0);
      continue;
    }
    std::vector<std::string> words;
    for (const auto& token : opt->results()) {
      const std::string& r = values.at(std::stoul(token.substr(1)));
      if (!a.split_commas) {
        words.push_back(r);
        continue;
      }
      // Empty pieces are kept: 0,,2 gives three words, the middle one empty, and the value parser
      // decides whether that is acceptable.
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = r.find(',', start);
        words.push_back(r.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    // The default goes through the same parser as typed text, but is not split at commas.
    if (words.empty() && a.default_text) words.push_back(*a.default_text);
    for (const auto& word : words) {
      if (!a.takes_bytes() && !valid_utf8(word)) return std::string(INVALID_UTF8);
      auto value = a.parse(word);
      if (!value) {
        // For a choice the list of accepted names replaces the parser's own error text.
        if (!a.choices.empty()) {
          return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", word, a.display(), possible_values(a));
        }
        return fmt::format("invalid value '{}' for '{}': {}", word, a.display(), value.error());
      }
      m.put(a.id, std::move(*value));
    }
  }
  const CLI::App* app = built.apps.at(&spec);
  // Called without arguments, get_subcommands returns the subcommands that were actually parsed,
  // not the declared ones.
  for (const auto* sub_app : app->get_subcommands()) {
    const CommandSpec* sub = spec.find_subcommand(sub_app->get_name());
    if (sub == nullptr) continue;
    auto inner = convert(*sub, built, values);
    if (auto* err = std::get_if<std::string>(&inner)) return std::move(*err);
    m.subcommand_name = sub->name;
    m.subcommand = std::make_unique<Matches>(std::get<Matches>(std::move(inner)));
  }
  return m;
}

// A CLI11 message with each value token replaced by the word it stands for.
std::string untokenized(std::string_view message, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '\x01') {
      out += message[i];
      continue;
    }
    std::size_t index = 0;
    std::size_t j = i + 1;
    while (j < message.size() && message[j] >= '0' && message[j] <= '9') index = index * 10 + static_cast<std::size_t>(message[j++] - '0');
    out += index < values.size() ? values[index] : std::string{};
    // Steps back to the last digit, since the loop's own increment then moves past it.
    i = j - 1;
  }
  return out;
}

}  // namespace

ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args) {
  if (args.empty() && root.help_on_empty) return Printed{help_text({&root}, false), true, 2};
  auto guarded = guard(root, args);
  if (auto* p = std::get_if<Printed>(&guarded)) return std::move(*p);
  Guarded& g = std::get<Guarded>(guarded);
  // Errors from here on show the usage of the deepest command chosen, not that of the root.
  const auto chain = resolve(root, g.path);

  CLI::App app(root.about, root.name);
  Built built;
  build(app, root, built);
  // CLI11's vector overload takes its words from the back, so it expects them in reverse order.
  std::vector<std::string> reversed(g.words.rbegin(), g.words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError& e) {
    // Only value tokens can be left over: name the first word that no positional took.
    const std::string_view what = e.what();
    const auto at = what.find('\x01');
    if (at == std::string_view::npos) return refuse(chain, what);
    // The token is cut out before it is translated, because the real word may contain spaces and
    // would then be shortened.
    const auto end = what.find(' ', at);
    return refuse(chain, fmt::format("unexpected argument '{}' found",
                                     untokenized(what.substr(at, end == std::string_view::npos ? end : end - at), g.values)));
  } catch (const CLI::Error& e) {
    return refuse(chain, untokenized(e.what(), g.values));
  }
  auto converted = convert(root, built, g.values);
  if (auto* err = std::get_if<std::string>(&converted)) return refuse(chain, *err);
  // Moving the path is fine while chain exists, as chain points into root and not into these
  // strings.
  return Parsed{std::get<Matches>(std::move(converted)), std::move(g.path)};
}

// An unknown name in the path is no error: the help of the deepest command that did match is
// returned.
std::string render_help(const CommandSpec& root, std::span<const std::string> path, bool long_help) {
  return help_text(resolve(root, path), long_help);
}

// Lets code that runs after parsing reject arguments in the same format as the parser, with the
// usage line of the command at path.
Printed refusal(const CommandSpec& root, std::span<const std::string> path, std::string_view message) {
  return refuse(resolve(root, path), message);
}

}  // namespace mirvok_radar_cli::cmdline
