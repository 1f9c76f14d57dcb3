#include "core/permissions/shell_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::permissions {

namespace {

// Deeper nesting than this (substitutions, groups, parameter expansions) is not read: a command line
// a model writes has no business there, and the reader's stack stays small.
constexpr int kMaxShellNesting = 48;
constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_metacharacter(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case ';':
        case '&':
        case '|':
        case '(':
        case ')':
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The words the shell treats as syntax when one stands unquoted where a command word would.
bool is_reserved_word(std::string_view w) {
    static constexpr std::string_view kWords[] = {"!",  "{",     "}",     "if",  "then",   "else",     "elif",
                                                  "fi", "do",    "done",  "while", "until", "for",    "select",
                                                  "case", "esac", "in",   "function", "[[",  "]]",     "coproc", "time"};
    return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// NAME=, NAME+= or NAME[subscript]= at the start of a word as written.
std::size_t assignment_prefix(std::string_view raw) {
    if (raw.empty() || !is_name_start(raw[0])) return 0;
    std::size_t i = 1;
    while (i < raw.size() && is_name_char(raw[i])) ++i;
    if (i < raw.size() && raw[i] == '[') {
        std::size_t close = raw.find(']', i);
        if (close == std::string_view::npos) return 0;
        i = close + 1;
    }
    if (i < raw.size() && raw[i] == '+') ++i;
    if (i < raw.size() && raw[i] == '=') return i + 1;
    return 0;
}

// The text as the shell sees it once line continuations are removed: a backslash escapes the
// character after it, and a backslash before a newline takes both away.
std::string without_continuations(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            if (raw[i + 1] != '\n') out.append(raw.substr(i, 2));
            ++i;
            continue;
        }
        out += raw[i];
    }
    return out;
}

bool holds_quoting(std::string_view text) { return text.find_first_of("'\"\\") != std::string_view::npos; }

// Text that reads as an array subscript holding a command substitution, "a[$(cmd)]": the shell
// runs the substitution wherever it evaluates such text as arithmetic or as a variable's name
// (an assignment, a variable used in arithmetic, unset, let, [[ -v ]], ...), even when the line
// wrote it in quotes.
bool substitution_in_subscript(std::string_view text) {
    std::size_t open = text.find('[');
    if (open == std::string_view::npos) return false;
    std::string_view rest = text.substr(open + 1);
    return rest.find("$(") != std::string_view::npos || rest.find('`') != std::string_view::npos;
}

enum class Stop { end, paren, case_item };
enum class Ending { none, end, paren, case_break, esac };

struct PendingHereDocument {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
    bool placed = false;  // its command was finished (or dropped)
    std::size_t command = kNowhere;
};

class ShellParser {
public:
    // `rereading`: the text is read a second time for what an earlier reading could not follow.
    ShellParser(std::string_view text, ShellReading& out, int depth, int substitution, bool rereading)
        : s_(text), out_(out), depth_(depth), substitution_(substitution), rereading_(rereading) {}

    void read_all() {
        (void)parse_list(Stop::end);
        if (!pending_.empty()) out_.confident = false;
    }

    // The body of an unquoted here-document: expansions run in it as in double quotes. True when it
    // holds any.
    bool scan_here_body() {
        ShellWord ignored;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ = std::min(i_ + 2, s_.size());
            } else if (c == '$') {
                read_dollar(ignored, true);
            } else if (c == '`') {
                read_backtick(ignored, true);
            } else {
                ++i_;
            }
        }
        return !ignored.literal;
    }

    // Text the shell may evaluate in a way the reader does not follow: every substitution in it is
    // read, whatever quotes stand around it, so that deny rules still see those commands.
    void scan_loose() {
        ShellWord ignored;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '$') {
                read_dollar(ignored, true);
            } else if (c == '`') {
                read_backtick(ignored, true);
            } else {
                ++i_;
            }
        }
    }

private:
    // Not read with confidence; the substitutions `text` holds are still read, once: text read a
    // second time is not read a third (a line nesting such text would cost twice as much for each
    // level).
    void suspect(std::string_view text) {
        out_.confident = false;
        if (rereading_ || depth_ >= kMaxShellNesting) return;
        ShellParser nested(text, out_, depth_ + 1, substitution_, true);
        nested.scan_loose();
    }

    // One level of nesting; false (and the rest of the text given up) past the limit.
    bool enter() {
        if (depth_ >= kMaxShellNesting) {
            out_.confident = false;
            i_ = s_.size();
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    void skip_blanks() {
        while (!at_end()) {
            if (is_blank(s_[i_])) {
                ++i_;
            } else if (s_[i_] == '\\' && peek(1) == '\n') {
                i_ += 2;
            } else {
                break;
            }
        }
    }

    void skip_comment() {
        while (!at_end() && s_[i_] != '\n') ++i_;
    }

    // A newline that ends a command: the here-documents begun on its line follow it.
    void consume_newline() {
        ++i_;
        read_here_documents();
    }

    bool word_ahead(std::string_view word) const {
        if (s_.substr(i_, word.size()) != word) return false;
        return i_ + word.size() >= s_.size() || is_metacharacter(s_[i_ + word.size()]);
    }

    // ---- lists and commands ------------------------------------------------------------------

    Ending parse_list(Stop stop) {
        if (!enter()) return Ending::end;
        Ending ending = parse_list_inner(stop);
        leave();
        return ending;
    }

    Ending parse_list_inner(Stop stop) {
        while (true) {
            skip_blanks();
            if (at_end()) {
                if (stop != Stop::end) out_.confident = false;
                return Ending::end;
            }
            char c = s_[i_];
            char next = peek(1);
            switch (c) {
                case '#':
                    skip_comment();
                    continue;
                case '\n':
                    consume_newline();
                    continue;
                case ';':
                    if (next == ';' || next == '&') {
                        i_ += 2;
                        if (next == ';' && peek(0) == '&') ++i_;
                        if (stop == Stop::case_item) return Ending::case_break;
                        out_.confident = false;
                        continue;
                    }
                    ++i_;
                    continue;
                case '&':
                    if (next == '>') break;  // &>file starts a command
                    i_ += next == '&' ? 2 : 1;
                    continue;
                case '|':
                    i_ += (next == '|' || next == '&') ? 2 : 1;
                    continue;
                case ')':
                    ++i_;
                    if (stop == Stop::paren) return Ending::paren;
                    out_.confident = false;
                    continue;
                default:
                    break;
            }
            if (parse_command(stop) == Ending::esac) return Ending::esac;
        }
    }

    Ending parse_command(Stop stop) {
        ShellCommand cmd;
        cmd.in_substitution = substitution_ > 0;
        std::size_t begin = kNowhere;
        std::size_t end = 0;
        const std::size_t pending_before = pending_.size();
        bool command_position = true;  // the next word may be a reserved word or the command word
        bool group = false;            // a ( ... ) was read: only redirections may follow
        std::size_t first_word = kNowhere;
        auto mark = [&](std::size_t from) {
            if (begin == kNowhere) begin = from;
            end = i_;
        };
        while (true) {
            skip_blanks();
            if (at_end()) break;
            char c = s_[i_];
            char next = peek(1);
            if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && next != '>')) break;
            if (c == '#') {
                skip_comment();
                break;
            }
            if (c == '(') {
                if (command_position && begin == kNowhere && cmd.assignments.empty()) {
                    // a subshell, or the arithmetic command ((...)), read as nested groups
                    read_group_or_arithmetic();
                    group = true;
                    command_position = false;
                    continue;
                }
                if (cmd.words.size() == 1 && cmd.assignments.empty() && function_parentheses_ahead()) {
                    // name () body: defining a function runs nothing; its body is read next
                    i_ = s_.find(')', i_) + 1;
                    drop(pending_before);
                    return Ending::none;
                }
                out_.confident = false;
                ++i_;
                (void)parse_list(Stop::paren);
                continue;
            }
            const std::size_t start = i_;
            if (redirection_ahead()) {
                parse_redirection(cmd);
                mark(start);
                continue;
            }
            ShellWord word = read_word();
            if (group) out_.confident = false;  // words after ( ... ) are a syntax error
            if (command_position && cmd.words.empty()) {
                if (begin == kNowhere && !word.quoted && is_reserved_word(word.text)) {
                    switch (reserved(word.text, stop)) {
                        case Reserved::keep_going:
                            continue;
                        case Reserved::done:
                            drop(pending_before);
                            return Ending::none;
                        case Reserved::esac:
                            drop(pending_before);
                            return Ending::esac;
                        case Reserved::condition:
                            first_word = start;
                            cmd.words.push_back(std::move(word));
                            mark(start);
                            read_condition(cmd);
                            end = i_;
                            command_position = false;
                            continue;
                    }
                }
                if (assignment_prefix(without_continuations(s_.substr(start, i_ - start))) > 0) {
                    cmd.assignments.push_back(std::move(word));
                    mark(start);
                    continue;
                }
                command_position = false;
            }
            if (cmd.words.empty()) first_word = start;
            cmd.words.push_back(std::move(word));
            mark(start);
        }
        if (begin != kNowhere) cmd.word_offset = first_word == kNowhere ? end - begin : first_word - begin;
        finish(std::move(cmd), begin, end, pending_before);
        return Ending::none;
    }

    enum class Reserved { keep_going, done, esac, condition };

    Reserved reserved(const std::string& word, Stop stop) {
        if (word == "esac") {
            if (stop == Stop::case_item) return Reserved::esac;
            out_.confident = false;
            return Reserved::keep_going;
        }
        if (word == "in" || word == "]]") {
            out_.confident = false;
            return Reserved::keep_going;
        }
        if (word == "[[") return Reserved::condition;
        if (word == "function") {
            skip_blanks();
            if (!at_end() && !is_metacharacter(s_[i_])) (void)read_word();
            skip_blanks();
            if (peek(0) == '(' && function_parentheses_ahead()) i_ = s_.find(')', i_) + 1;
            return Reserved::keep_going;
        }
        if (word == "for" || word == "select") {
            read_for_header();
            return Reserved::done;
        }
        if (word == "case") {
            read_case();
            return Reserved::done;
        }
        if (word == "coproc") skip_coprocess_name();
        if (word == "time") skip_time_options();
        return Reserved::keep_going;  // ! { } if then else elif fi do done while until
    }

    // time [-p] [--] PIPELINE: timing any command, a group or a compound command.
    void skip_time_options() {
        while (true) {
            const std::size_t before = i_;
            skip_blanks();
            if (!(word_ahead("-p") || word_ahead("--"))) {
                i_ = before;
                return;
            }
            i_ += 2;
        }
    }

    // coproc NAME { ...; } or coproc NAME ( ... ): the name runs nothing. Before a simple command
    // there is no name: coproc rm f runs rm.
    void skip_coprocess_name() {
        const std::size_t before = i_;
        skip_blanks();
        if (at_end() || is_metacharacter(s_[i_])) {
            i_ = before;
            return;
        }
        (void)read_word();  // read again when it is the command word: that only repeats what it holds
        skip_blanks();
        if (!(peek(0) == '(' || word_ahead("{"))) i_ = before;
    }

    // At "(": a group to its ")". When it is "((", it may be arithmetic, where quotes do not quote
    // what the evaluation expands.
    void read_group_or_arithmetic() {
        const std::size_t open = i_;
        const bool arithmetic = peek(1) == '(';
        ++i_;
        (void)parse_list(Stop::paren);
        if (arithmetic && holds_quoting(s_.substr(open, i_ - open))) suspect(s_.substr(open, i_ - open));
    }

    // "(" blanks ")" at the reading position.
    bool function_parentheses_ahead() const {
        std::size_t j = i_ + 1;
        while (j < s_.size() && is_blank(s_[j])) ++j;
        return j < s_.size() && s_[j] == ')';
    }

    // for NAME [in WORDS] ; or for ((...)): the words are read for what they expand, none is run.
    void read_for_header() {
        skip_blanks();
        if (peek(0) == '(') {
            read_group_or_arithmetic();
            return;
        }
        if (!at_end() && !is_metacharacter(s_[i_])) (void)read_word();
        const std::size_t after_name = i_;
        while (!at_end() && (is_blank(s_[i_]) || s_[i_] == '\n')) ++i_;
        if (!word_ahead("in")) {
            i_ = after_name;
            return;
        }
        i_ += 2;
        while (true) {
            skip_blanks();
            if (at_end() || is_metacharacter(s_[i_]) || s_[i_] == '#') return;
            (void)read_word();
        }
    }

    // case WORD in [(]PATTERN[|PATTERN]...) LIST ;; ... esac
    void read_case() {
        skip_blanks();
        if (!at_end() && !is_metacharacter(s_[i_])) (void)read_word();
        while (!at_end() && (is_blank(s_[i_]) || s_[i_] == '\n')) {
            if (s_[i_] == '\n') {
                consume_newline();
            } else {
                ++i_;
            }
        }
        if (!word_ahead("in")) {
            out_.confident = false;
            return;
        }
        i_ += 2;
        while (true) {
            skip_blanks();
            if (at_end()) {
                out_.confident = false;
                return;
            }
            char c = s_[i_];
            if (c == '\n') {
                consume_newline();
                continue;
            }
            if (c == '#') {
                skip_comment();
                continue;
            }
            if (word_ahead("esac")) {
                i_ += 4;
                return;
            }
            if (c == '(') ++i_;
            if (!read_case_patterns()) return;
            Ending ending = parse_list(Stop::case_item);
            if (ending != Ending::case_break) return;  // esac, or the end (already not confident)
        }
    }

    bool read_case_patterns() {
        while (true) {
            skip_blanks();
            if (at_end()) {
                out_.confident = false;
                return false;
            }
            char c = s_[i_];
            if (c == ')') {
                ++i_;
                return true;
            }
            if (c == '|') {
                ++i_;
                continue;
            }
            if (is_metacharacter(c)) {
                out_.confident = false;
                ++i_;
                continue;
            }
            (void)read_word();
        }
    }

    // [[ ... ]]: operators inside are not separators or redirections; words are read for what
    // they expand.
    void read_condition(ShellCommand& cmd) {
        while (true) {
            while (!at_end() && (is_blank(s_[i_]) || s_[i_] == '\n' || (s_[i_] == '\\' && peek(1) == '\n'))) {
                i_ += s_[i_] == '\\' ? 2 : 1;
            }
            if (at_end()) {
                out_.confident = false;
                return;
            }
            if (word_ahead("]]")) {
                i_ += 2;
                cmd.words.push_back(ShellWord{"]]", true, false, false});
                return;
            }
            char c = s_[i_];
            if (c == '(' || c == ')' || c == '<' || c == '>' || c == '|' || c == '&' || c == ';') {
                ++i_;
                continue;
            }
            cmd.words.push_back(read_word());
        }
    }

    void drop(std::size_t pending_before) {
        for (std::size_t k = pending_before; k < pending_.size(); ++k) pending_[k].placed = true;
    }

    void finish(ShellCommand cmd, std::size_t begin, std::size_t end, std::size_t pending_before) {
        if (begin == kNowhere) {
            drop(pending_before);
            return;
        }
        cmd.source = std::string(base::util::trim(s_.substr(begin, end - begin)));
        cmd.word_offset = std::min(cmd.word_offset, cmd.source.size());
        out_.commands.push_back(std::move(cmd));
        for (std::size_t k = pending_before; k < pending_.size(); ++k) {
            if (pending_[k].placed) continue;
            pending_[k].placed = true;
            pending_[k].command = out_.commands.size() - 1;
        }
    }

    // ---- redirections and here-documents -------------------------------------------------------

    bool redirection_ahead() const {
        std::size_t j = i_;
        while (j < s_.size() && is_digit(s_[j])) ++j;
        if (j < s_.size() && (s_[j] == '<' || s_[j] == '>')) {
            return !(j == i_ && j + 1 < s_.size() && s_[j + 1] == '(');  // <( and >( are substitutions
        }
        return j == i_ && j + 1 < s_.size() && s_[j] == '&' && s_[j + 1] == '>';
    }

    static bool is_descriptor_copy(const ShellWord& target) {
        if (!target.literal || target.text.empty()) return false;
        std::string_view t = target.text;
        if (t == "-") return true;
        if (t.back() == '-') t.remove_suffix(1);
        return !t.empty() && std::all_of(t.begin(), t.end(), is_digit);
    }

    void parse_redirection(ShellCommand& cmd) {
        while (is_digit(peek(0))) ++i_;
        std::string_view op;
        static constexpr std::string_view kOperators[] = {"&>>", "&>", "<<<", "<<-", "<<", "<&", "<>", ">>",
                                                          ">&",  ">|", "<",   ">"};
        for (std::string_view candidate : kOperators) {
            if (s_.substr(i_, candidate.size()) == candidate) {
                op = candidate;
                break;
            }
        }
        i_ += op.size();
        skip_blanks();
        if (at_end() || (is_metacharacter(s_[i_]) && !((s_[i_] == '<' || s_[i_] == '>') && peek(1) == '('))) {
            out_.confident = false;  // a redirection without its target
            return;
        }
        if (op == "<<" || op == "<<-") {
            ShellWord delimiter = read_word();
            pending_.push_back(PendingHereDocument{delimiter.text, op == "<<-", delimiter.quoted, false, kNowhere});
            return;
        }
        ShellWord target = read_word();
        if (op == "<<<") {
            cmd.here_input = HereInput{target.text + "\n", target.literal};
            return;
        }
        if (op == "<" || op == "<&") return;
        if (op == ">&" && is_descriptor_copy(target)) return;
        if (!(target.literal && target.text == "/dev/null")) cmd.writes_file = true;
    }

    void read_here_documents() {
        std::vector<PendingHereDocument> pending = std::move(pending_);
        pending_.clear();
        for (auto& doc : pending) {
            std::string body;
            bool closed = false;
            while (!at_end()) {
                // In an unquoted body the shell joins a line ending in an unescaped backslash with
                // the next before it compares the line with the end marker (and before it strips tabs).
                std::string joined;
                std::string_view line;
                while (true) {
                    std::size_t eol = s_.find('\n', i_);
                    std::string_view part = s_.substr(i_, eol == std::string_view::npos ? std::string_view::npos : eol - i_);
                    i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
                    std::size_t backslashes = 0;
                    while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') ++backslashes;
                    if (doc.quoted || eol == std::string_view::npos || backslashes % 2 == 0) {
                        if (joined.empty()) {
                            line = part;
                        } else {
                            joined.append(part);
                            line = joined;
                        }
                        break;
                    }
                    joined.append(part.substr(0, part.size() - 1));
                }
                if (doc.strip_tabs) {
                    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
                }
                if (line == doc.delimiter) {
                    closed = true;
                    break;
                }
                body.append(line);
                body += '\n';
            }
            if (!closed) out_.confident = false;
            if (doc.quoted && substitution_in_subscript(body)) suspect(body);
            HereInput input{std::move(body), true};
            if (!doc.quoted) {
                ShellParser body_reader(input.text, out_, depth_ + 1, substitution_, rereading_);
                input.literal = !body_reader.scan_here_body();
            }
            if (doc.command != kNowhere) out_.commands[doc.command].here_input = std::move(input);
        }
    }

    // ---- words ---------------------------------------------------------------------------------

    ShellWord read_word() {
        ShellWord w;
        ShellWord* outer_word = std::exchange(tracked_, &w);
        auto outer_spans = std::exchange(spans_, {});
        ShellWord read = read_word_tracked(w);
        tracked_ = outer_word;
        spans_ = std::move(outer_spans);
        return read;
    }

    ShellWord read_word_tracked(ShellWord& w) {
        const std::size_t start = i_;
        bool glob = false;
        bool bracket_open = false;
        bool brace_open = false;
        bool brace_list = false;
        bool brace = false;
        while (!at_end()) {
            char c = s_[i_];
            if (c == '(' && !w.quoted && i_ > start && s_[i_ - 1] == '=' && name_assignment_ahead(start)) {
                if (!enter()) break;
                read_array(w);
                leave();
                continue;
            }
            if (is_metacharacter(c)) {
                if ((c == '<' || c == '>') && peek(1) == '(' && i_ == start) {
                    i_ += 2;
                    substitution();
                    w.literal = false;
                    w.expands = true;
                    append_expansion(w, s_.substr(start, i_ - start));
                    continue;
                }
                break;
            }
            switch (c) {
                case '\\':
                    if (peek(1) == '\n') {
                        i_ += 2;
                    } else if (i_ + 1 < s_.size()) {
                        w.text += s_[i_ + 1];
                        i_ += 2;
                        w.quoted = true;
                    } else {
                        w.text += '\\';
                        ++i_;
                    }
                    continue;
                case '\'': {
                    std::size_t close = s_.find('\'', i_ + 1);
                    if (close == std::string_view::npos) {
                        out_.confident = false;
                        w.text.append(s_.substr(i_ + 1));
                        i_ = s_.size();
                    } else {
                        w.text.append(s_.substr(i_ + 1, close - i_ - 1));
                        i_ = close + 1;
                    }
                    w.quoted = true;
                    continue;
                }
                case '"':
                    ++i_;
                    read_double_quoted(w);
                    w.quoted = true;
                    continue;
                case '$':
                    read_dollar(w, false);
                    continue;
                case '`':
                    read_backtick(w, false);
                    continue;
                case '*':
                case '?':
                    glob = true;
                    break;
                case '[':
                    bracket_open = true;
                    break;
                case ']':
                    if (bracket_open) glob = true;
                    break;
                case '{':
                    brace_open = true;
                    break;
                case ',':
                    if (brace_open) brace_list = true;
                    break;
                case '.':
                    if (brace_open && peek(1) == '.') brace_list = true;
                    break;
                case '}':
                    if (brace_open && brace_list) brace = true;
                    break;
                default:
                    break;
            }
            w.text += c;
            ++i_;
        }
        if (glob || brace) w.literal = false;
        // Its literal text (expansions left out) may still be evaluated later as a subscript.
        std::string literal_text = w.text;
        for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
            literal_text.replace(it->first, it->second - it->first, "\x01");
        }
        if (substitution_in_subscript(literal_text)) suspect(literal_text);
        return std::move(w);
    }

    // The text from `start` to here is NAME= (or NAME+=, NAME[...]=), continuations removed.
    bool name_assignment_ahead(std::size_t start) const {
        std::string raw = without_continuations(s_.substr(start, i_ - start));
        return assignment_prefix(raw) == raw.size();
    }

    // NAME=( ... ): the elements are words, read for what they expand.
    void read_array(ShellWord& w) {
        const std::size_t start = i_;
        ++i_;
        while (true) {
            skip_blanks();
            if (at_end()) {
                out_.confident = false;
                break;
            }
            char c = s_[i_];
            if (c == ')') {
                ++i_;
                break;
            }
            if (c == '\n') {
                consume_newline();
                continue;
            }
            if (c == '#') {
                skip_comment();
                continue;
            }
            if (is_metacharacter(c)) {
                out_.confident = false;
                ++i_;
                continue;
            }
            (void)read_word();
        }
        w.literal = false;
        w.expands = true;
        append_expansion(w, s_.substr(start, i_ - start));
    }

    // After the opening quote, to the closing one.
    void read_double_quoted(ShellWord& w) {
        while (true) {
            if (at_end()) {
                out_.confident = false;
                return;
            }
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                char next = peek(1);
                if (next == '\n') {
                    i_ += 2;
                } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    w.text += next;
                    i_ += 2;
                } else {
                    w.text += '\\';
                    ++i_;
                }
                continue;
            }
            if (c == '$') {
                read_dollar(w, true);
                continue;
            }
            if (c == '`') {
                read_backtick(w, true);
                continue;
            }
            w.text += c;
            ++i_;
        }
    }

    // At a "$": an ANSI-C quote, a locale quote, a substitution or an expansion, or a plain "$".
    // The position of the next character from `from` on, past line continuations: the shell
    // removes them before it reads "$name", "$(" and the like.
    std::size_t past_continuations(std::size_t from) const {
        while (from + 1 < s_.size() && s_[from] == '\\' && s_[from + 1] == '\n') from += 2;
        return from;
    }

    void read_dollar(ShellWord& w, bool in_double_quotes) {
        const std::size_t start = i_;
        const std::size_t at = past_continuations(i_ + 1);
        const char next = at < s_.size() ? s_[at] : '\0';
        if (!in_double_quotes && next == '\'') {
            i_ = at + 1;
            read_ansi_c(w);
            w.quoted = true;
            return;
        }
        if (!in_double_quotes && next == '"') {
            i_ = at;  // $"..." reads as "..."
            return;
        }
        if (next == '(') {
            const bool arithmetic = at + 1 < s_.size() && s_[at + 1] == '(';
            i_ = at + 1;
            substitution();
            // $((...)) is arithmetic: a quote in it does not quote what the evaluation expands.
            if (arithmetic && holds_quoting(s_.substr(at, i_ - at))) suspect(s_.substr(at, i_ - at));
        } else if (next == '[') {
            i_ = at + 1;
            read_old_arithmetic();
        } else if (next == '{') {
            i_ = at + 1;
            if (!enter()) return;
            read_braced_parameter(in_double_quotes);
            leave();
        } else if (is_name_start(next)) {
            i_ = past_continuations(at + 1);
            while (is_name_char(peek(0))) i_ = past_continuations(i_ + 1);
        } else if (is_digit(next) || (next != '\0' && std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
            i_ = at + 1;
        } else {
            w.text += '$';
            ++i_;
            return;
        }
        w.literal = false;
        w.expands = true;
        append_expansion(w, s_.substr(start, i_ - start));
    }

    // An expansion as written, kept apart from the word's literal text.
    void append_expansion(ShellWord& w, std::string_view text) {
        if (&w == tracked_) spans_.emplace_back(w.text.size(), w.text.size() + text.size());
        w.text.append(text);
    }

    // After "$[": the old form of arithmetic expansion, to its matching "]". Substitutions in it are
    // read; quotes in it do not quote there.
    void read_old_arithmetic() {
        const std::size_t from = i_;
        i_ = matching(i_, '[', ']');
        std::string_view inner = s_.substr(from, i_ - from);
        if (at_end()) {
            out_.confident = false;
        } else {
            ++i_;
        }
        if (depth_ >= kMaxShellNesting) {
            out_.confident = false;
            return;
        }
        if (holds_quoting(inner)) out_.confident = false;
        if (rereading_) return;
        ShellParser nested(inner, out_, depth_ + 1, substitution_, true);
        nested.scan_loose();
    }

    // After "$(" (or "<(", ">("): the nested commands, to the closing parenthesis.
    void substitution() {
        out_.has_substitution = true;
        ++substitution_;
        (void)parse_list(Stop::paren);
        --substitution_;
    }

    // After "${", to the matching "}". A subscript and the offset and length of ${x:offset:length}
    // are arithmetic (a subscript may be a key), where quotes do not quote what the evaluation
    // expands; inside double quotes, single quotes in the word of ${x:-word} and the like are
    // plain characters, so what stands between them expands.
    void read_braced_parameter(bool in_double_quotes) {
        ShellWord inner;
        int depth = 1;
        arithmetic_in_parameter();
        while (true) {
            if (at_end()) {
                out_.confident = false;
                return;
            }
            char c = s_[i_];
            switch (c) {
                case '\\':
                    i_ = std::min(i_ + 2, s_.size());
                    continue;
                case '\'': {
                    std::size_t close = s_.find('\'', i_ + 1);
                    if (in_double_quotes) suspect(s_.substr(i_ + 1, close == std::string_view::npos ? close : close - i_ - 1));
                    if (close == std::string_view::npos) {
                        out_.confident = false;
                        i_ = s_.size();
                        return;
                    }
                    i_ = close + 1;
                    continue;
                }
                case '"':
                    ++i_;
                    read_double_quoted(inner);
                    continue;
                case '$':
                    if (in_double_quotes && peek(1) == '\'') {
                        ++i_;  // "$'" there is a "$" and a plain quote
                        continue;
                    }
                    read_dollar(inner, in_double_quotes);
                    continue;
                case '`':
                    read_backtick(inner, false);
                    continue;
                case '{':
                    ++depth;
                    break;
                case '}':
                    if (--depth == 0) {
                        ++i_;
                        return;
                    }
                    break;
                default:
                    break;
            }
            ++i_;
        }
    }

    // Where the bracket closes that was opened just before `from`, by counting alone (the end of
    // the text when it does not).
    std::size_t matching(std::size_t from, char open, char close) const {
        int depth = 1;
        for (; from < s_.size(); ++from) {
            if (s_[from] == open) ++depth;
            if (s_[from] == close && --depth == 0) break;
        }
        return from;
    }

    // Looks ahead over the parameter's name for its subscript and an offset and length.
    void arithmetic_in_parameter() {
        std::size_t j = i_;
        if (j < s_.size() && (s_[j] == '!' || s_[j] == '#')) ++j;
        if (j < s_.size() && is_name_start(s_[j])) {
            while (j < s_.size() && is_name_char(s_[j])) ++j;
        } else if (j < s_.size() && is_digit(s_[j])) {
            while (j < s_.size() && is_digit(s_[j])) ++j;
        } else if (j < s_.size() && std::string_view("@*#?$!-").find(s_[j]) != std::string_view::npos) {
            ++j;
        } else {
            return;
        }
        if (j < s_.size() && s_[j] == '[') {
            std::size_t close = matching(j + 1, '[', ']');
            std::string_view subscript = s_.substr(j + 1, close - j - 1);
            if (holds_quoting(subscript)) suspect(subscript);
            j = close + 1;
        }
        if (j + 1 < s_.size() && s_[j] == ':' && std::string_view("-=?+").find(s_[j + 1]) == std::string_view::npos) {
            std::size_t close = matching(j + 1, '{', '}');
            std::string_view range = s_.substr(j + 1, close - j - 1);
            if (holds_quoting(range)) suspect(range);
        }
    }

    // At a backquote: its text, unescaped as the shell does, is read as commands of their own.
    void read_backtick(ShellWord& w, bool in_double_quotes) {
        const std::size_t start = i_;
        ++i_;
        std::string inner;
        bool closed = false;
        while (!at_end()) {
            char c = s_[i_];
            char next = peek(1);
            if (c == '\\' && (next == '`' || next == '\\' || next == '$' || (in_double_quotes && next == '"'))) {
                inner += next;
                i_ += 2;
                continue;
            }
            if (c == '`') {
                ++i_;
                closed = true;
                break;
            }
            inner += c;
            ++i_;
        }
        if (!closed) out_.confident = false;
        out_.has_substitution = true;
        w.literal = false;
        w.expands = true;
        append_expansion(w, s_.substr(start, i_ - start));
        if (depth_ >= kMaxShellNesting) {
            out_.confident = false;
            return;
        }
        ShellParser nested(inner, out_, depth_ + 1, substitution_ + 1, rereading_);
        nested.read_all();
    }

    // After "$'", to the closing quote, with the escapes decoded. A NUL ends the text there, as in
    // the shell.
    void read_ansi_c(ShellWord& w) {
        std::string decoded;
        bool cut = false;
        auto put = [&](std::uint32_t code, bool as_byte) {
            if (code == 0) cut = true;
            if (cut) return;
            if (as_byte) {
                decoded += static_cast<char>(code & 0xff);
            } else {
                base::util::append_utf8(decoded, static_cast<char32_t>(code));
            }
        };
        auto digits = [&](int base, std::size_t most) {
            std::uint32_t value = 0;
            std::size_t n = 0;
            while (n < most && !at_end()) {
                int d = base == 8 ? (s_[i_] >= '0' && s_[i_] <= '7' ? s_[i_] - '0' : -1) : hex_value(s_[i_]);
                if (d < 0) break;
                value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
                ++i_;
                ++n;
            }
            return std::pair<std::uint32_t, std::size_t>(value, n);
        };
        while (true) {
            if (at_end()) {
                out_.confident = false;
                break;
            }
            char c = s_[i_];
            if (c == '\'') {
                ++i_;
                break;
            }
            if (c != '\\' || i_ + 1 >= s_.size()) {
                put(static_cast<unsigned char>(c), true);
                ++i_;
                continue;
            }
            char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case 'a': put('\a', true); break;
                case 'b': put('\b', true); break;
                case 'e':
                case 'E': put(0x1b, true); break;
                case 'f': put('\f', true); break;
                case 'n': put('\n', true); break;
                case 'r': put('\r', true); break;
                case 't': put('\t', true); break;
                case 'v': put('\v', true); break;
                case '\\':
                case '\'':
                case '"':
                case '?': put(static_cast<unsigned char>(e), true); break;
                case 'x':
                case 'u':
                case 'U': {
                    auto [value, n] = digits(16, e == 'x' ? 2 : e == 'u' ? 4 : 8);
                    if (n == 0) {
                        decoded += '\\';
                        decoded += e;
                    } else {
                        put(value, e == 'x');
                    }
                    break;
                }
                case 'c':
                    if (!at_end()) {
                        put(static_cast<unsigned char>(s_[i_]) & 0x1f, true);
                        ++i_;
                    }
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        --i_;
                        auto [value, n] = digits(8, 3);
                        (void)n;
                        put(value, true);
                    } else {
                        put('\\', true);
                        put(static_cast<unsigned char>(e), true);
                    }
                    break;
            }
        }
        w.text += decoded;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    ShellReading& out_;
    int depth_;
    int substitution_;
    bool rereading_;
    std::vector<PendingHereDocument> pending_;
    // The word being read, and where in its text the expansions stand.
    ShellWord* tracked_ = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

}  // namespace

ShellReading read_shell(std::string_view text) {
    ShellReading out;
    ShellParser parser(text, out, 0, 0, false);
    parser.read_all();
    return out;
}

}  // namespace zelvor::core::permissions
