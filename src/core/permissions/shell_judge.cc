/*
 * Finds the commands a shell line would run and reports them in a ShellJudgement. The line is read
 * into simple commands; each is recorded for allow rules, then followed through wrappers, shells
 * and nested command strings, and every form met on the way is collected for deny and ask rules.
 * Following is a recursion in which run looks at a command word, look_through picks the wrapper's
 * handling, and that leads back to run or to a nested line. What cannot be determined clears the
 * readable flag, which in the end clears the allowable flag too; neither is ever set again here.
 */
#include "core/permissions/shell_judge.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/permissions/shell_reader.h"

namespace zelvor::core::permissions {

namespace {

// Wrappers inside wrappers inside -c strings deeper than this are not followed.
constexpr int kMaxWrapperDepth = 16;

// Which options a wrapper takes, enough to find the command it runs. Names are separated by spaces.
struct OptionSpec {
    std::string_view flags;               // short options without an argument
    std::string_view with_argument;       // short options taking one: the rest of the word, or the next word
    std::string_view attached_only;       // short options whose argument, if any, is the rest of the word
    std::string_view long_flags;          // also accepted with "=value"
    std::string_view long_with_argument;  // "--name=value" or "--name value"
    bool plus_too = false;                // "+o name" as well as "-o name"
    bool dash_alone = false;              // "-" alone is an option
    bool permute = false;                 // options may come after other words
};

// Names are stored without dashes and just as written, so a short option and its long form are two
// different names and callers have to ask for both, such as "s" and "shell".
struct Option {
    std::string name;
    std::optional<ShellWord> value;
};

// When known is false, seen still holds the options read before the unknown one. Some callers look
// there first, because an option such as sudo's "-l" settles the matter whatever follows.
struct ParsedOptions {
    bool known = true;  // every option word was read and known
    std::vector<Option> seen;
    std::size_t rest = 0;                // the first word after the options
    std::vector<std::size_t> operands;  // words passed over among options that permute

    bool has(std::string_view name) const {
        for (const auto& o : seen) {
            if (o.name == name) return true;
        }
        return false;
    }
    // The last one given wins. The pointer goes into seen, so it is good only as long as this
    // object lives.
    const ShellWord* value(std::string_view name) const {
        const ShellWord* found = nullptr;
        for (const auto& o : seen) {
            if (o.name == name && o.value) found = &*o.value;
        }
        return found;
    }
};

bool listed(std::string_view names, std::string_view name) {
    while (!names.empty()) {
        std::size_t space = names.find(' ');
        if (names.substr(0, space) == name) return true;
        // Needed for the last name: npos + 1 wraps to 0, so nothing would be removed and the loop
        // would not end.
        if (space == std::string_view::npos) break;
        names.remove_prefix(space + 1);
    }
    return false;
}

// The part keeps the flags of the whole word: if any of the word was not literal, its value counts
// as not literal either.
ShellWord part_of(const ShellWord& word, std::string_view text) { return ShellWord{std::string(text), word.literal, word.quoted, word.expands}; }

// Splits a wrapper's words into its options and the rest, starting after the wrapper's name.
// Guessing is avoided: an option missing from the spec might or might not take the next word, so
// the command could not be located, and the result is marked unknown instead. For "sudo -u root rm
// x" the word "root" is taken as the value of "u", and rest is 3, the index of "rm".
ParsedOptions parse_options(const std::vector<ShellWord>& words, std::size_t from, const OptionSpec& spec) {
    ParsedOptions out;
    std::size_t i = from;
    auto unknown = [&] {
        out.known = false;
        out.rest = i;
        return out;
    };
    while (i < words.size()) {
        const ShellWord& w = words[i];
        std::string_view text = w.text;
        // It may expand to an option as well as to a command: the options end here, and whatever
        // stands here is judged as not readable.
        if (!w.literal) {
            // With permuting options, more of them could follow this word, so ending here would
            // miss them.
            if (spec.permute) return unknown();
            break;
        }
        if (text == "--") {
            ++i;
            break;
        }
        if (text == "-" && spec.dash_alone) {
            out.seen.push_back(Option{"-", std::nullopt});
            ++i;
            continue;
        }
        // A lone "-" is too short to count as an option; unless the spec takes it as one, it is an
        // ordinary word.
        bool option = text.size() >= 2 && (text[0] == '-' || (spec.plus_too && text[0] == '+'));
        if (!option) {
            if (!spec.permute) break;
            out.operands.push_back(i);
            ++i;
            continue;
        }
        if (text.starts_with("--")) {
            std::string_view body = text.substr(2);
            std::size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            std::optional<ShellWord> value;
            if (eq != std::string_view::npos) value = part_of(w, body.substr(eq + 1));
            if (listed(spec.long_flags, name)) {
                out.seen.push_back(Option{std::string(name), std::move(value)});
                ++i;
                continue;
            }
            // Only full names are listed, so a shortened long option ends up here and makes the
            // whole reading unknown.
            if (!listed(spec.long_with_argument, name)) return unknown();
            if (!value) {
                if (i + 1 >= words.size()) return unknown();
                value = words[++i];
            }
            out.seen.push_back(Option{std::string(name), std::move(value)});
            ++i;
            continue;
        }
        // Walks a cluster of short options letter by letter. In bash's "-eo pipefail" the "e" is a
        // flag and "o", being the last letter, takes the next word; in stdbuf's "-oL" the value
        // "L" is the rest of the same word. An option that can take a value ends the cluster.
        for (std::size_t k = 1; k < text.size(); ++k) {
            char letter = text[k];
            std::string name(1, letter);
            if (spec.flags.find(letter) != std::string_view::npos) {
                out.seen.push_back(Option{name, std::nullopt});
                continue;
            }
            if (spec.attached_only.find(letter) != std::string_view::npos) {
                std::optional<ShellWord> value;
                if (k + 1 < text.size()) value = part_of(w, text.substr(k + 1));
                out.seen.push_back(Option{name, std::move(value)});
                break;
            }
            if (spec.with_argument.find(letter) == std::string_view::npos) return unknown();
            std::optional<ShellWord> value;
            if (k + 1 < text.size()) {
                value = part_of(w, text.substr(k + 1));
            } else if (i + 1 < words.size()) {
                value = words[++i];
            } else {
                return unknown();
            }
            out.seen.push_back(Option{name, std::move(value)});
            break;
        }
        ++i;
    }
    out.rest = i;
    return out;
}

// ---- the wrappers' options ----------------------------------------------------------------------

constexpr OptionSpec kShellOptions{"abcefhkmnptuvxBCEHPTilrsD", "oO", "",
                                   "login norc noprofile posix restricted verbose noediting debugger dump-strings "
                                   "dump-po-strings help version pretty-print",
                                   "rcfile init-file", true, false, false};
// The dash_alone setting is for "env - ls", where "-" stands for an empty environment and "ls" is
// the command.
constexpr OptionSpec kEnvOptions{"i0v", "uCS", "",
                                 "ignore-environment null debug list-signal-handling block-signal default-signal "
                                 "ignore-signal help version",
                                 "unset chdir split-string", false, true, false};
constexpr OptionSpec kCommandOptions{"pvV", "", "", "", "", false, false, false};
constexpr OptionSpec kNoOptions{"", "", "", "help version", "", false, false, false};
constexpr OptionSpec kExecOptions{"cl", "a", "", "", "", false, false, false};
constexpr OptionSpec kTimeOptions{"pavq", "fo", "", "portability append verbose quiet help version", "format output",
                                  false, false, false};
// The digits are flags so that the old form "nice -10 make" reads as two flags and still leads to
// "make".
constexpr OptionSpec kNiceOptions{"0123456789", "n", "", "help version", "adjustment", false, false, false};
constexpr OptionSpec kTimeoutOptions{"v", "sk", "", "preserve-status foreground verbose help version",
                                     "signal kill-after", false, false, false};
constexpr OptionSpec kSudoOptions{"AbEHiKkSsVvnPBNle", "ugpChDrtUTR", "",
                                  "askpass background bell preserve-env edit set-home login remove-timestamp "
                                  "reset-timestamp list non-interactive preserve-groups stdin shell validate version help",
                                  "close-from chdir group host prompt chroot role type command-timeout other-user user",
                                  false, false, false};
constexpr OptionSpec kDoasOptions{"nsL", "uC", "", "", "", false, false, false};
// The letters "e", "i" and "l" must not claim the next word: in "xargs -i rm {}" the command is
// "rm", whereas "xargs -I {} rm {}" gives "{}" to the option.
constexpr OptionSpec kXargsOptions{"0oprtx", "adEILnPs", "eil",
                                   "null open-tty interactive no-run-if-empty verbose exit show-limits help version "
                                   "eof replace max-lines",
                                   "arg-file delimiter max-args max-procs max-chars process-slot-var", false, false,
                                   false};
constexpr OptionSpec kSetsidOptions{"cfw", "", "", "ctty fork wait help version", "", false, false, false};
constexpr OptionSpec kStdbufOptions{"", "ioe", "", "help version", "input output error", false, false, false};
constexpr OptionSpec kIoniceOptions{"t", "cnpPu", "", "ignore help version", "class classdata pid pgid uid", false,
                                    false, false};
constexpr OptionSpec kFlockOptions{"sexunoF", "wEc", "",
                                   "shared exclusive unlock nonblock close no-fork verbose help version",
                                   "timeout wait conflict-exit-code command", false, false, false};
constexpr OptionSpec kWatchOptions{"bcdeghtxpw", "nq", "",
                                   "beep color no-color differences errexit chgexit exec precise no-title no-wrap "
                                   "help version",
                                   "interval equexit", false, false, false};
// Options may follow the user name, as in "su root -c 'ls'", so parsing goes on past it and keeps
// it as an operand.
constexpr OptionSpec kSuOptions{"lmpfP", "cCsgGw", "", "login preserve-environment pty help version",
                                "command session-command shell group supp-group whitelist-environment", false, true,
                                true};

bool is_shell(std::string_view name) {
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "mksh" ||
           name == "ash" || name == "rbash" || name == "yash" || name == "posh";
}

// Commands that copy their standard input into the files they are given.
bool writes_its_input(std::string_view name) { return name == "tee" || name == "dd" || name == "sponge"; }

// Joins by single spaces and puts no quotes back. This gives rules one spelling to match, and for
// eval and watch it is also what the shell does before it reads the result as a new line: eval
// with the words "a;" and "b" runs "a; b".
std::string join_words(const std::vector<ShellWord>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i].text;
    }
    return out;
}

bool all_literal(const std::vector<ShellWord>& words, std::size_t from) {
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!words[i].literal) return false;
    }
    return true;
}

// Walks one line and writes into the judgement it was given, which must outlive it. Two results
// are kept apart: commands holds what the line itself says, for allow rules, while
// restricted_texts holds every form found at any depth, for deny and ask rules.
class Judge {
public:
    explicit Judge(ShellJudgement& out) : out_(out) {}

    void line(std::string_view text) {
        ShellReading reading = read_shell(text);
        if (!reading.confident) {
            out_.readable = false;
            out_.allowable = false;
        }
        // A substitution bars the line from being allowed but not from being read: the commands
        // inside it are still judged below.
        if (reading.has_substitution) out_.allowable = false;
        for (const auto& cmd : reading.commands) {
            outer(cmd);
            judge(cmd, 0);
        }
    }

private:
    // Records a command of the line itself and clears allowable where an allow rule must not
    // suffice. Called for the commands of the top reading only; nested ones are left to judge.
    void outer(const ShellCommand& cmd) {
        // Stands before the return for substitutions, so that a write inside one counts as well.
        if (cmd.writes_file) out_.allowable = false;
        if (cmd.in_substitution) return;
        if (!cmd.words.empty()) {
            if (!cmd.words[0].literal) out_.allowable = false;
            // "tee notes.txt" fed by a here-document writes a file though the line has no output
            // redirection.
            if (cmd.here_input && writes_its_input(last_path_component(cmd.words[0].text))) out_.allowable = false;
        }
        if (cmd.words.empty() && cmd.assignments.empty()) return;  // redirections alone run nothing
        std::string words = join_words(cmd.assignments, 0);
        if (!cmd.assignments.empty() && !cmd.words.empty()) words += ' ';
        // Where the command word starts in the joined text: with the assignment "A=1" and the
        // words "ls -l" the text is "A=1 ls -l" and the offset is 4. With assignments alone it is
        // the size of the text.
        const std::size_t words_word = cmd.assignments.empty() ? 0 : words.size();
        words += join_words(cmd.words, 0);
        out_.commands.push_back(ShellJudgement::Command{cmd.source, std::move(words), cmd.word_offset, words_word});
    }

    // The same text often turns up twice, since a plainly written command equals its joined words;
    // empty texts and repeats are dropped and the first-seen order is kept.
    void text(std::string t) {
        if (t.empty() || !seen_.insert(t).second) return;
        out_.restricted_texts.push_back(std::move(t));
    }

    // Both the source as written and the joined words are collected, so a rule may match either.
    // The joined words leave out leading assignments.
    void judge(const ShellCommand& cmd, int level) {
        text(cmd.source);
        if (!cmd.words.empty()) run(cmd.words, 0, cmd.here_input ? &*cmd.here_input : nullptr, level);
    }

    // A command line given as text to something that runs it (a -c string, eval's words, ...).
    void nested_line(std::string_view line, bool literal, int level) {
        if (!literal) out_.readable = false;  // its expansions may add any command; still judge what shows
        // The recursion has to end somewhere; stopping makes the line unreadable, so what lies
        // deeper is not mistaken for nothing.
        if (level >= kMaxWrapperDepth) {
            out_.readable = false;
            return;
        }
        // The text is read anew as shell input, which gives fresh word vectors. The link to xargs'
        // open words is lost with that, so callers check open_ended themselves where added words
        // would matter.
        ShellReading reading = read_shell(line);
        if (!reading.confident) out_.readable = false;
        for (const auto& cmd : reading.commands) judge(cmd, level + 1);
    }

    // words[at] is the word of a command that runs; `input` its here-document or here-string.
    void run(const std::vector<ShellWord>& words, std::size_t at, const HereInput* input, int level) {
        if (at >= words.size()) {
            if (open_ended(words)) lost();  // the command word comes from xargs' input
            return;
        }
        if (level >= kMaxWrapperDepth) {
            out_.readable = false;
            return;
        }
        // Comes before the check for a literal word, so that even a command that cannot be
        // determined is matched by the text it shows. "sudo env A=1 rm x" passes here three times
        // and yields itself, "env A=1 rm x" and "rm x".
        std::string_view base = command_texts(words, at);
        if (!words[at].literal) {
            out_.readable = false;
            return;
        }
        look_through(base, words, at + 1, input, level);
    }

    // The texts of words[at] on, and with the first word's last path component, which it returns.
    std::string_view command_texts(const std::vector<ShellWord>& words, std::size_t at) {
        std::string joined = join_words(words, at);
        std::string_view word = words[at].text;
        std::string_view base = last_path_component(word);
        // For "/usr/bin/git push" this adds "git push", so a rule that names just the program
        // finds it under any path. A word ending in "/" has no last component and gets no such
        // text.
        if (base.size() != word.size() && !base.empty()) text(std::string(base) + joined.substr(word.size()));
        text(std::move(joined));
        return base;
    }

    // The options were not all known: the command behind them cannot be found.
    void lost() { out_.readable = false; }

    // xargs adds the words it reads to the end of these: whatever they make of them is not known.
    bool open_ended(const std::vector<ShellWord>& words) const { return &words == open_words_; }

    // Runs what follows the options, or nothing when there is nothing.
    void run_after(const std::vector<ShellWord>& words, const ParsedOptions& o, const HereInput* input, int level) {
        if (!o.known) return lost();
        run(words, o.rest, input, level + 1);
    }

    // Finds the command behind a known wrapper. A name that matches none of the cases adds nothing
    // beyond the texts already collected for it. The name is the last path component, so
    // "/usr/bin/env" is treated as "env".
    void look_through(std::string_view name, const std::vector<ShellWord>& words, std::size_t from,
                      const HereInput* input, int level) {
        if (is_shell(name)) return shell(words, from, input, level);
        if (name == "env") return env(words, from, input, level);
        if (name == "command") {
            ParsedOptions o = parse_options(words, from, kCommandOptions);
            if (o.has("v") || o.has("V")) return;  // only says what the word would run
            return run_after(words, o, input, level);
        }
        if (name == "builtin" || name == "nohup") return run_after(words, parse_options(words, from, kNoOptions), input, level);
        if (name == "exec") return run_after(words, parse_options(words, from, kExecOptions), input, level);
        if (name == "time") return run_after(words, parse_options(words, from, kTimeOptions), input, level);
        if (name == "nice") return run_after(words, parse_options(words, from, kNiceOptions), input, level);
        if (name == "doas") {
            ParsedOptions o = parse_options(words, from, kDoasOptions);
            if (o.known && o.has("s") && o.rest >= words.size()) return login_shell(words, input, level);
            return run_after(words, o, input, level);
        }
        if (name == "xargs") return xargs(words, from, level);
        if (name == "setsid") return run_after(words, parse_options(words, from, kSetsidOptions), input, level);
        if (name == "stdbuf") return run_after(words, parse_options(words, from, kStdbufOptions), input, level);
        if (name == "timeout") {
            ParsedOptions o = parse_options(words, from, kTimeoutOptions);
            if (!o.known) return lost();
            // In "timeout -k 3 5 rm x" the options end at index 3, which holds the duration 5, and
            // the command starts at 4.
            return run(words, o.rest + 1, input, level + 1);  // after the duration
        }
        if (name == "sudo") {
            ParsedOptions o = parse_options(words, from, kSudoOptions);
            // Tested before known, since with one of these options the words behind it are not run
            // as a command, even if a later option could not be read.
            if (o.has("e") || o.has("edit") || o.has("l") || o.has("list")) return;  // edits or lists, runs nothing
            if (!o.known) return lost();
            // sudo accepts variable settings before the command: in "sudo A=1 rm x" the command is
            // "rm".
            std::size_t at = skip_assignments(words, o.rest);
            if (o.has("s") || o.has("shell") || o.has("i") || o.has("login")) {
                if (at >= words.size()) return login_shell(words, input, level);
                // The words reach the shell with every character but letters, digits, "_", "-"
                // and "$" escaped: only "$" keeps a meaning there.
                for (std::size_t k = at; k < words.size(); ++k) {
                    if (!words[k].literal || words[k].text.find('$') != std::string::npos) return lost();
                }
                if (open_ended(words)) return lost();
            }
            return run(words, at, input, level + 1);
        }
        if (name == "ionice") {
            ParsedOptions o = parse_options(words, from, kIoniceOptions);
            for (std::string_view p : {"p", "P", "u", "pid", "pgid", "uid"}) {
                if (o.has(p)) return;  // changes running processes
            }
            return run_after(words, o, input, level);
        }
        if (name == "flock") return flock(words, from, input, level);
        if (name == "watch") {
            ParsedOptions o = parse_options(words, from, kWatchOptions);
            if (!o.known) return lost();
            // With this option watch runs the words directly; without it they are joined and
            // handed to a shell, where a ";" inside a quoted word separates commands again.
            if (o.has("x") || o.has("exec")) return run(words, o.rest, input, level + 1);
            if (open_ended(words)) return lost();
            return nested_line(join_words(words, o.rest), all_literal(words, o.rest), level);
        }
        if (name == "su") return su(words, from, input, level);
        if (name == "eval") return nested_line(join_words(words, from), all_literal(words, from), level);
        if (name == "." || name == "source") {
            std::size_t at = from < words.size() && words[from].text == "--" ? from + 1 : from;
            if (at < words.size()) script(words, at, input, level);
            return;
        }
        if (name == "find") return find(words, from, level);
        if (name == "busybox") {
            // The first word names the applet, so "busybox sh -c 'rm x'" is followed like "sh -c
            // 'rm x'".
            if (from < words.size() && !words[from].text.starts_with("-")) return run(words, from, input, level + 1);
            if (open_ended(words)) lost();
            return;
        }
        if (name == "trap") return trap(words, from, level);
        if (name == "alias") {
            // An alias may be used later, so its text is judged as if it ran now: "alias ll='ls
            // -l'" gives "ls -l". Words without "=" only show an alias.
            for (std::size_t i = from; i < words.size(); ++i) {
                std::size_t eq = words[i].text.find('=');
                if (words[i].text.starts_with("-") || eq == std::string::npos) continue;
                nested_line(std::string_view(words[i].text).substr(eq + 1), words[i].literal, level);
            }
            return;
        }
    }

    // A setting whose value expands is not literal and stops the skipping; run then takes it for
    // the command word and marks the line unreadable, which errs on the side of asking.
    static std::size_t skip_assignments(const std::vector<ShellWord>& words, std::size_t from) {
        while (from < words.size() && words[from].literal && words[from].text.find('=') != std::string::npos &&
               !words[from].text.starts_with("=")) {
            ++from;
        }
        return from;
    }

    void shell(const std::vector<ShellWord>& words, std::size_t from, const HereInput* input, int level) {
        ParsedOptions o = parse_options(words, from, kShellOptions);
        if (!o.known) return lost();
        std::size_t at = o.rest;
        if (at < words.size() && words[at].literal && words[at].text == "-") ++at;  // "-" ends the options too
        // "c" is a flag here because its string is the first word after all options, not the next
        // word: in "bash -c -e 'ls'" it is "ls". Words after the string are parameters to it and
        // are not judged as commands.
        if (o.has("c")) {
            if (at < words.size()) return nested_line(words[at].text, words[at].literal, level);
            if (open_ended(words)) lost();
            return;
        }
        if (o.has("s") || at >= words.size()) return standard_input(input, level);
        script(words, at, input, level);
    }

    // Commands read from standard input: judged when the line itself gives them.
    void standard_input(const HereInput* input, int level) {
        // "bash" with a here-document is judged by the document's text; "cat x | bash" gives no
        // text here, so the line becomes unreadable.
        if (input) return nested_line(input->text, input->literal, level);
        lost();
    }

    // A script a shell runs or sources: a file's contents are not judged here, but a script that is
    // standard input or another command's output is; a script file is judged as the command it
    // would be if run by its name.
    void script(const std::vector<ShellWord>& words, std::size_t at, const HereInput* input, int level) {
        const ShellWord& path = words[at];
        if (!path.literal) return lost();
        static constexpr std::string_view kStandardInput[] = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
        for (std::string_view name : kStandardInput) {
            if (path.text == name) return standard_input(input, level);
        }
        // Other descriptors are set up elsewhere, for instance by a process substitution, and the
        // path does not tell what they deliver.
        if (path.text.starts_with("/dev/fd/") || path.text.starts_with("/proc/self/fd/")) return lost();
        // Collects the texts only: "bash ./deploy.sh prod" gives "./deploy.sh prod" and "deploy.sh
        // prod". The script's name is not looked through as a wrapper.
        command_texts(words, at);
    }

    // Words holding `placeholder` are given other text when they run: what they will say is not known.
    static void stands_for(std::vector<ShellWord>& words, std::string_view placeholder) {
        if (placeholder.empty()) return;
        for (auto& w : words) {
            if (w.text.find(placeholder) == std::string::npos) continue;
            w.literal = false;
            w.expands = true;
        }
    }

    // A shell started without a command: it reads its commands from standard input.
    void login_shell(const std::vector<ShellWord>& words, const HereInput* input, int level) {
        if (open_ended(words)) return lost();
        standard_input(input, level);
    }

    void su(const std::vector<ShellWord>& words, std::size_t from, const HereInput* input, int level) {
        ParsedOptions o = parse_options(words, from, kSuOptions);
        if (!o.known || open_ended(words)) return lost();
        const ShellWord* shell_path = o.value("s");
        if (!shell_path) shell_path = o.value("shell");
        // The command string is read by shell grammar, so it can be judged only if the program
        // that gets it is a known shell.
        if (shell_path && !(shell_path->literal && is_shell(last_path_component(shell_path->text)))) return lost();
        bool command = false;
        // Goes through all options instead of asking value, which would return only the last
        // command given.
        for (const auto& option : o.seen) {
            if ((option.name == "c" || option.name == "C" || option.name == "command" ||
                 option.name == "session-command") &&
                option.value) {
                command = true;
                nested_line(option.value->text, option.value->literal, level);
            }
        }
        if (command) return;
        // Words after the user go to the shell as its own arguments (a script, options).
        std::size_t operands = o.operands.size() + (words.size() - std::min(o.rest, words.size()));
        // One operand is the user name; with more, the shell is given arguments that are not
        // worked out here.
        if (operands > 1) return lost();
        standard_input(input, level);
    }

    // The command xargs runs gets the words xargs reads (at its end, or in place of the replace
    // text), and no standard input of the line's.
    void xargs(const std::vector<ShellWord>& words, std::size_t from, int level) {
        ParsedOptions o = parse_options(words, from, kXargsOptions);
        if (!o.known) return lost();
        const bool fed = open_ended(words);  // by another xargs: what it adds is read as the command
        if (fed) lost();
        if (o.rest >= words.size()) return;  // echo
        std::optional<std::string> replace;
        for (const auto& option : o.seen) {
            if (option.name == "I" && option.value) replace = option.value->text;
            if (option.name == "i" || option.name == "replace") replace = option.value ? option.value->text : "{}";
        }
        // A copy, because the placeholder words are changed and because its address marks which
        // words xargs extends.
        std::vector<ShellWord> command(words.begin() + static_cast<std::ptrdiff_t>(o.rest), words.end());
        if (replace) stands_for(command, *replace);
        // With replace text the input goes in place of it and nothing is added at the end, so no
        // words are open, unless another xargs feeds this one. "xargs sh -c" leaves its words
        // open, and shell then reports the absent command string as unreadable.
        const std::vector<ShellWord>* outer = std::exchange(open_words_, replace && !fed ? nullptr : &command);
        run(command, 0, nullptr, level + 1);
        // Must be put back before the local vector goes away, or the pointer would dangle and
        // later comparisons would use a dead address.
        open_words_ = outer;
    }

    void env(const std::vector<ShellWord>& words, std::size_t from, const HereInput* input, int level) {
        ParsedOptions o = parse_options(words, from, kEnvOptions);
        if (!o.known) return lost();
        std::size_t at = skip_assignments(words, o.rest);
        const ShellWord* split = o.value("S");
        if (!split) split = o.value("split-string");
        if (split) {
            if (open_ended(words)) return lost();  // what xargs adds joins the split command
            std::string line = split->text;
            // The remaining words follow the split text: "env -S 'bash -x' run.sh" is judged as
            // "bash -x run.sh".
            if (at < words.size()) line += ' ' + join_words(words, at);
            return nested_line(line, split->literal && all_literal(words, at), level);
        }
        run(words, at, input, level + 1);
    }

    void flock(const std::vector<ShellWord>& words, std::size_t from, const HereInput* input, int level) {
        ParsedOptions o = parse_options(words, from, kFlockOptions);
        if (!o.known) return lost();
        const ShellWord* command = o.value("c");
        if (!command) command = o.value("command");
        if (command) return nested_line(command->text, command->literal, level);
        std::size_t at = o.rest + 1;  // after the lock file
        // Option parsing stopped at the lock file, so in "flock -n /tmp/l -c 'make x'" the "-c"
        // behind it has to be looked for here.
        if (at < words.size() && (words[at].text == "-c" || words[at].text == "--command")) {
            if (at + 1 < words.size()) return nested_line(words[at + 1].text, words[at + 1].literal, level);
            if (open_ended(words)) lost();
            return;
        }
        run(words, at, input, level + 1);
    }

    void find(const std::vector<ShellWord>& words, std::size_t from, int level) {
        if (open_ended(words)) lost();  // xargs may add actions
        for (std::size_t i = from; i < words.size(); ++i) {
            const ShellWord& w = words[i];
            if (w.expands) lost();  // it may expand to an action
            if (!(w.text == "-exec" || w.text == "-execdir" || w.text == "-ok" || w.text == "-okdir")) continue;
            std::size_t end = i + 1;
            // The command runs up to the next literal ";" or "+". If neither comes, end is the
            // word count and the copy below takes what is left, possibly nothing.
            while (end < words.size() && !(words[end].literal && (words[end].text == ";" || words[end].text == "+"))) {
                ++end;
            }
            if (end >= words.size() && open_ended(words)) lost();  // its command may come from xargs' input
            std::vector<ShellWord> command(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                           words.begin() + static_cast<std::ptrdiff_t>(end));
            // "-exec rm {} ;" still gives the text "rm {}", while "-exec {} ;" has a command word
            // that is not literal and makes the line unreadable.
            stands_for(command, "{}");  // the names found
            run(command, 0, nullptr, level + 1);
            // The loop goes on behind the terminator, so several actions in one find are each
            // judged.
            i = end;
        }
    }

    void trap(const std::vector<ShellWord>& words, std::size_t from, int level) {
        std::size_t at = from;
        if (at < words.size() && words[at].text == "--") ++at;
        if (at >= words.size()) return;
        const ShellWord& action = words[at];
        // These forms list, reset or ignore signals and leave no command to run. In "trap 'rm x'
        // EXIT" the action is "rm x", judged now although it runs later.
        if (action.literal && (action.text == "-p" || action.text == "-l" || action.text == "-P" ||
                               action.text == "-" || action.text.empty())) {
            return;
        }
        nested_line(action.text, action.literal, level);
    }

    ShellJudgement& out_;
    std::unordered_set<std::string> seen_;
    // Compared by address, not by content: wrappers pass the same vector along, so open_ended
    // still holds for "xargs nice env", where the command word is yet to come.
    const std::vector<ShellWord>* open_words_ = nullptr;
};

}  // namespace

std::string_view last_path_component(std::string_view word) {
    std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

ShellJudgement judge_shell(std::string_view command) {
    ShellJudgement out;
    Judge(out).line(command);
    // The nested steps clear only readable; this carries their doubt over, so a line that was not
    // fully read cannot be allowed by its outer commands alone.
    if (!out.readable) out.allowable = false;
    return out;
}

}  // namespace zelvor::core::permissions
