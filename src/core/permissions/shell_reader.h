// core/permissions — reading a shell command line as the shell will read it, for judging what it
// runs: every simple command wherever it sits (lists, pipelines, subshells, groups, control
// structures, function bodies, command and process substitutions, expansions in here-documents),
// its words with quotes and escapes removed (ANSI-C quotes decoded), its assignments and its
// redirections; comments, here-documents and line continuations are what the shell makes of them.
// What it cannot read with confidence (an unclosed quote, substitution or here-document, a syntax
// it does not know, nesting too deep) it reads as far as it can and says so.
// Uses: base/util (UTF-8).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::core::permissions {

struct ShellWord {
    std::string text;      // quotes and escapes removed; expansions kept as written ("$HOME", "$(id)")
    bool literal = true;   // no expansion, glob or brace expansion: the shell uses the text as it is
    bool quoted = false;   // some part was quoted or escaped (then it is never a reserved word)
    bool expands = false;  // holds a parameter, command, process or arithmetic expansion
};

// Standard input given in the command itself: a here-document's body or a here-string's word.
struct HereInput {
    std::string text;
    bool literal = true;  // nothing in it is expanded
};

struct ShellCommand {
    std::string source;                   // as written, from its first assignment or word (blank-trimmed)
    std::vector<ShellWord> assignments;   // NAME=value words before the command word
    std::vector<ShellWord> words;         // the command word first; empty for assignments or redirections alone
    std::size_t word_offset = 0;          // where the command word starts in `source` (its size when none)
    bool writes_file = false;             // output redirected to a file other than /dev/null
    std::optional<HereInput> here_input;  // the last here-document or here-string
    bool in_substitution = false;         // runs inside a command or process substitution
};

struct ShellReading {
    std::vector<ShellCommand> commands;  // in the order their ends were read; nested ones included
    bool confident = true;
    bool has_substitution = false;  // a command or process substitution anywhere
};

ShellReading read_shell(std::string_view text);

}  // namespace zelvor::core::permissions
