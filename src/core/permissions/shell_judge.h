// core/permissions — what a shell command line runs, as the permission rules judge it. Each simple
// command (shell_reader.h) is judged by its command word with quotes and escapes removed,
// assignments and reserved words skipped, also by the word's last path component; through the
// usual wrappers (shells' -c strings and standard input, env, command, builtin, exec, nohup, time,
// nice, timeout, sudo, doas, xargs, setsid, stdbuf, ionice, flock, watch, su -c, eval, find -exec,
// busybox, trap, alias) the commands they run are judged too.
// Uses: shell_reader.h.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::core::permissions {

struct ShellJudgement {
    // A simple command an allow rule must cover: as written, and as its words (assignments first),
    // with where the command word starts in each (the text's size when there is none).
    struct Command {
        std::string source;
        std::string words;
        std::size_t source_word = 0;
        std::size_t words_word = 0;
    };

    // Every text a deny or ask rule is matched against: each command as written, as its words
    // (from the command word on) and with the command word's last path component, the same for
    // each command a wrapper runs.
    std::vector<std::string> restricted_texts;
    // The commands of the line itself (not those run by wrappers or substitutions).
    std::vector<Command> commands;
    // Every command the line runs is known: read with confidence, no command word (of the line
    // or behind a wrapper) comes from an expansion, no wrapper hides its command.
    bool readable = true;
    // An allow rule for its commands may admit the line: readable, no substitution, no command word
    // from an expansion, no output redirected to a file other than /dev/null and no
    // here-document or here-string fed to a command that writes it to files.
    bool allowable = true;
};

ShellJudgement judge_shell(std::string_view command);

// "/bin/rm" -> "rm"; a word without "/" stays as it is.
std::string_view last_path_component(std::string_view word);

}  // namespace zelvor::core::permissions
