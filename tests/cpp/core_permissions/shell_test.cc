#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/permissions/policy.h"
#include "core/permissions/shell_judge.h"
#include "core/permissions/shell_reader.h"
#include "support/bash_child.h"
#include "support/temp_tree.h"

namespace zelvor::core::permissions {
namespace {

// A command as its assignments and words after quote removal, or its text when it has neither.
std::vector<std::string> rendered(const ShellReading& reading) {
    std::vector<std::string> out;
    // Keeps the reader's order, which the tables depend on. Commands inside a substitution come
    // before the command that holds them, so `diff <(ls a) >(rm f)` gives `ls a`, `rm f` and then
    // the diff itself, while those in a here-document body come after the command the body feeds.
    for (const auto& cmd : reading.commands) {
        std::string text;
        for (const auto* list : {&cmd.assignments, &cmd.words}) {
            // The space goes in only once there is text, so `X=1 Y+=2 rm f` renders without a
            // leading blank. Assignments and words run together here, which means the result
            // cannot show whether `X=1` was taken for an assignment or for an ordinary word.
            for (const auto& w : *list) text += (text.empty() ? "" : " ") + w.text;
        }
        // Entries with neither assignments nor words still have to be visible in the tables, such
        // as the `i++` of an arithmetic `for` or the bare `< list` after a loop, and for these the
        // source text stands in.
        out.push_back(cmd.words.empty() && cmd.assignments.empty() ? cmd.source : text);
    }
    return out;
}

// The defaults describe a line that is fully understood and holds no substitution, so a case
// spells out the flags only when it departs from that. The flags are positional: a case that needs
// `substitution` must give `confident` first.
struct ReadCase {
    std::string_view line;
    std::vector<std::string> commands;
    // False does not mean that nothing was found. The commands are compared in both situations,
    // because a deny rule must still see the `rm f` in `ls;; rm f` even though the line itself is
    // malformed.
    bool confident = true;
    bool substitution = false;
};

// Uses non-fatal checks throughout, so one wrong case reports all of its differences and the
// remaining cases still run. The command list is compared whole, which makes order and duplicates
// part of the expectation.
void expect_readings(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        ShellReading reading = read_shell(c.line);
        EXPECT_EQ(rendered(reading), c.commands) << c.line;
        EXPECT_EQ(reading.confident, c.confident) << c.line;
        EXPECT_EQ(reading.has_substitution, c.substitution) << c.line;
    }
}

TEST(ReadShell, FindsEverySimpleCommandAsTheShellReadsIt) {
    // Many lines are chosen so that a simpler reading would hide a command. In `echo $'\'';rm
    // f;echo $'\''` the backslash escapes the quote inside `$'...'`, so the string ends one quote
    // later and `rm f` stands outside it; taken as plain single quotes, `;rm f;echo $` would be
    // quoted text. Likewise `\x72` and `\162` both spell `r`, and the quote in `ls #'` opens
    // nothing because it sits in a comment.
    const std::vector<ReadCase> cases = {
        // separators, quotes and redirections
        {"a && b || c ; d | e & f\ng |& h", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"echo \"x; y\" 'z | w' 2>&1 &>/dev/null", {"echo x; y z | w"}},
        {"ls 'a;b'", {"ls a;b"}},
        // ANSI-C quotes, escapes, line continuations and comments
        {"echo $'\\'';rm f;echo $'\\''", {"echo '", "rm f", "echo '"}},
        {"$'\\x72m' f; $'\\162\\155' g; $'\\u0072m' h; $'r\\cm' i", {"rm f", "rm g", "rm h", "r\r i"}},
        {"$'a\\0b' x", {"a x"}},
        {"ls #'\ntouch X", {"ls", "touch X"}},
        {"echo a#b # c ; rm f", {"echo a#b"}},
        {"\\rm f; \"rm\" g; r''m h; r\\\nm i", {"rm f", "rm g", "rm h", "rm i"}},
        {"ls \\\n; touch X", {"ls", "touch X"}},
        {"echo $\"a b\"", {"echo a b"}},
        // assignments, groups, control structures and functions
        {"X=1 Y+=2 rm f", {"X=1 Y+=2 rm f"}},
        {"X=1; a=(x $(rm f) y)", {"X=1", "rm f", "a=(x $(rm f) y)"}, true, true},
        {"{ rm f; }; (rm g) && ! rm h", {"rm f", "rm g", "rm h"}},
        {"if true; then rm f; elif x; then y; else z; fi", {"true", "rm f", "x", "y", "z"}},
        {"while read l; do rm \"$l\"; done < list", {"read l", "rm $l", "< list"}},
        {"for f in a $(ls) b; do rm $f; done", {"ls", "rm $f"}, true, true},
        {"for ((i = 0; i < 3; i++)); do echo; done", {"i = 0", "i", "i++", "echo"}},
        {"case $x in a|b) rm f;; (*) ls ;& c) id ;;& esac; pwd", {"rm f", "ls", "id", "pwd"}},
        {"f() { rm f; }; f; function g { rm g; }; function h() (rm h)", {"rm f", "f", "rm g", "rm h"}},
        {"[[ -f x && $(rm f) =~ ^(a|b)$ ]] && ls", {"rm f", "[[ -f x $(rm f) =~ ^ a b $ ]]", "ls"}, true, true},
        {"time -p ls; coproc rm f; coproc C { rm g; }; coproc D (rm h)", {"ls", "rm f", "rm g", "rm h"}},
        {"time { rm f; }; time -p -- coproc rm g; ls | time if rm h; then :; fi", {"rm f", "rm g", "ls", "rm h", ":"}},
        // substitutions wherever they are
        {"echo \"$(whoami)\" `id` \\; x", {"whoami", "id", "echo $(whoami) `id` ; x"}, true, true},
        {"echo ${x:-$(rm f)} \"${y#`rm g`}\"", {"rm f", "rm g", "echo ${x:-$(rm f)} ${y#`rm g`}"}, true, true},
        {"echo $((1 + $(rm f)))", {"rm f", "1 + $(rm f)", "echo $((1 + $(rm f)))"}, true, true},
        {"diff <(ls a) >(rm f)", {"ls a", "rm f", "diff <(ls a) >(rm f)"}, true, true},
        {"x=`echo \\`rm f\\``", {"rm f", "echo `rm f`", "x=`echo \\`rm f\\``"}, true, true},
        {"echo $(case x in a) rm f;; esac)", {"rm f", "echo $(case x in a) rm f;; esac)"}, true, true},
        // here-documents: the body is input, except what expands in an unquoted one
        {"cat <<EOF\nrm f\nEOF\nls", {"cat", "ls"}},
        {"cat <<E >out\n$(rm f)\nE", {"cat", "rm f"}, true, true},
        {"cat <<'E'\n$(rm f)\nE\ncat <<-\"E\"\n\t$(rm g)\n\tE\nid", {"cat", "cat", "id"}},
        {"a <<A; b <<B\n1\nA\n2\nB\nc", {"a", "b", "c"}},
        {"cat <<< 'rm f'", {"cat"}},
        // what it cannot read with confidence
        {"echo 'abc", {"echo abc"}, false},
        {"echo \"abc", {"echo abc"}, false},
        {"echo $(ls", {"ls", "echo $(ls"}, false, true},
        {"cat <<EOF\nno end", {"cat"}, false},
        {"ls )", {"ls"}, false},
        {"case x in a) ls;;", {"ls"}, false},
        {"echo @(a|b)", {"a", "b", "echo @"}, false},
        {"ls >", {"ls"}, false},
        {"ls;; rm f", {"ls", "rm f"}, false},
        {"then rm f", {"rm f"}},
    };
    expect_readings(cases);
}

// Where the shell reads a construct in a way the reader does not reproduce, the line is not read
// with confidence; the commands such a construct hides are still found for deny rules.
TEST(ReadShell, ReadsOnlyWhatItReproducesExactly) {
    // The parity of the backslashes before a newline decides whether lines join. With one, `EO\`
    // and `F` become the marker `EOF`, so `touch M` is already a command; `x\` and `EOF` become
    // `xEOF`, so the body goes on. With two, as in `x\\`, the backslash escapes itself, nothing
    // joins, and the next `EOF` ends the body. Text evaluated as arithmetic is read again, which
    // is why `rm f` appears twice for `$(( 'a[$(rm f)]' ))`.
    const std::vector<ReadCase> cases = {
        // an unquoted here-document joins continued lines before it looks for its end marker
        {"echo <<EOF\nEO\\\nF\ntouch M\nEOF", {"echo", "touch M", "EOF"}},
        {"cat <<EOF\nx\\\nEOF\necho '\nEOF\ntouch M\necho '\n'", {"cat", "touch M", "echo \n"}},
        {"cat <<EOF\nx\\\\\nEOF\ntouch M", {"cat", "touch M"}},
        {"cat <<EOF\n\\\nEOF\ntouch M\nEOF", {"cat", "touch M", "EOF"}},
        {"cat <<-EOF\n\tEO\\\n\tF\nEOF\nls", {"cat", "ls"}},
        {"cat <<-EOF\n\tx\\\n\tEOF\ntouch M\nEOF", {"cat"}},
        {"cat <<EOF\nEO\\\\\\\\\\\nF\ntouch M\nEOF", {"cat"}},
        {"cat <<E\\\nOF\nx\nEOF\ntouch M", {"cat", "touch M"}},
        {"cat <<'EOF'\nEO\\\nF\nEOF\nls", {"cat", "ls"}},
        {"cat <<EOF\na\\\n$(rm f)\nEOF", {"cat", "rm f"}, true, true},
        // single quotes inside a double-quoted ${...} are literal there
        {"echo \"${x:-'$(rm f)'}\"", {"rm f", "echo ${x:-'$(rm f)'}"}, false, true},
        {"echo \"${x:='`rm f`'}\"", {"rm f", "echo ${x:='`rm f`'}"}, false, true},
        {"echo ${x:-'$(rm f)'} ${x#'$(g)'}", {"echo ${x:-'$(rm f)'} ${x#'$(g)'}"}},
        // text evaluated as arithmetic: subscripts, $[...], $((...)), ((...)) holding quotes
        {"echo ${x['$(rm f)']}", {"rm f", "echo ${x['$(rm f)']}"}, false, true},
        {"echo ${#x[\"\\$(rm f)\"]}", {"rm f", "echo ${#x[\"\\$(rm f)\"]}"}, false, true},
        {"echo $[ 'a[$(rm f)]' ]", {"rm f", "echo $[ 'a[$(rm f)]' ]"}, false, true},
        {"x['$(rm f)']=1", {"rm f", "x[$(rm f)]=1"}, false, true},
        {"echo $(( 'a[$(rm f)]' ))", {"rm f", "a[$(rm f)]", "rm f", "echo $(( 'a[$(rm f)]' ))"}, false, true},
        {"(( 'a[$(rm f)]' ))", {"rm f", "a[$(rm f)]", "rm f"}, false, true},
        {"i='a[$(rm f)]'; echo $((i))", {"rm f", "i=a[$(rm f)]", "i", "echo $((i))"}, false, true},
        {"unset 'a[`rm f`]'", {"rm f", "unset a[`rm f`]"}, false, true},
        {"echo ${x:'a[$(rm f)]'} \"${@:0:'1'}\"", {"rm f", "echo ${x:'a[$(rm f)]'} ${@:0:'1'}"}, false, true},
        {"echo \"${x:-$'\\x24(rm f)'}\"", {"echo ${x:-$'\\x24(rm f)'}"}, false},
        {"cat <<E\n${x:-'$(rm f)'} ${y['$(rm g)']} $(( 'a[$(rm h)]' ))\nE", {"cat", "rm f", "rm g", "rm g", "rm h", "a[$(rm h)]", "rm h"}, false, true},
        {"cat <<E\n${x:-\"'$(rm f)'\"} ${y:1:2}\nE", {"cat", "rm f"}, true, true},
        {"echo $((1 + 2)) $[3] ${a[1]} ${a[$i]} ${#a[@]}; a[1]=2",
         {"1 + 2", "echo $((1 + 2)) $[3] ${a[1]} ${a[$i]} ${#a[@]}", "a[1]=2"}, true, true},
        // a continuation inside an assignment's name is removed before the name is read
        {"A\\\nB=1 rm f", {"AB=1 rm f"}},
    };
    expect_readings(cases);
    // The table above cannot prove this case, since the rendered text is `AB=1 rm f` whether
    // `AB=1` is an assignment or the command word. Counting the assignments tells the two apart;
    // as a command word it would hide `rm` from the rules.
    ShellReading joined = read_shell("A\\\nB=1 rm f");
    ASSERT_EQ(joined.commands.size(), 1u);
    EXPECT_EQ(joined.commands[0].assignments.size(), 1u);
}

// Covers what the rendered text leaves out: whether a command writes a file, the input a
// here-document or here-string feeds it, whether it sits in a substitution, and whether a word is
// literal.
TEST(ReadShell, RedirectionsHereInputAndSubstitutionMarks) {
    struct Case {
        std::string_view line;
        bool writes;
    };
    // The target decides as much as the operator. `>& f` writes a file, while `>&2` only
    // duplicates a descriptor and `2>&-` closes one. `/dev/null` does not count, quoted or not,
    // and a target that is unknown until run time, such as `$F`, counts as a write.
    const Case writes[] = {
        {"ls > f", true},      {"ls >> f", true},      {"ls 2> f", true},          {"ls &> f", true},
        {"ls &>> f", true},    {"ls >| f", true},      {"ls <> f", true},          {"ls >& f", true},
        {"ls > $F", true},     {"> f", true},          {"(ls) > f", true},         {"ls 2>&1", false},
        {"ls >&2", false},     {"ls 2>&-", false},     {"ls > /dev/null", false},  {"ls &>/dev/null", false},
        {"cat < f", false},    {"cat <&3", false},     {"ls > '/dev/null'", false}, {"ls 2>/dev/null >&2", false},
    };
    for (const auto& c : writes) {
        ShellReading reading = read_shell(c.line);
        // Asks whether a write is recorded anywhere in the line rather than on a particular
        // command, because in `(ls) > f` the redirection belongs to the group and in `> f` there
        // is no command word at all.
        bool any = std::any_of(reading.commands.begin(), reading.commands.end(), [](const auto& cmd) { return cmd.writes_file; });
        EXPECT_EQ(any, c.writes) << c.line;
    }

    // Quoting the end marker makes a body literal, so `<<'EOF'` is literal while `<<E` with `$g`
    // in it is not, and neither is a here-string holding `$x`. The first body starts only after
    // the newline, behind the whole pipeline, yet must be attached to `sh` and not to the `cat`
    // that follows it.
    ShellReading doc = read_shell("sh <<'EOF' | cat <<< \"$x\"\nrm f\nEOF\nbash <<E\nrm $g\nE");
    // The fatal checks guard the indexing and the dereferences below: with fewer commands or no
    // here input, going on would be undefined behaviour instead of a readable failure.
    ASSERT_EQ(doc.commands.size(), 3u);
    ASSERT_TRUE(doc.commands[0].here_input);
    EXPECT_EQ(doc.commands[0].here_input->text, "rm f\n");
    EXPECT_TRUE(doc.commands[0].here_input->literal);
    ASSERT_TRUE(doc.commands[1].here_input);
    EXPECT_FALSE(doc.commands[1].here_input->literal);
    ASSERT_TRUE(doc.commands[2].here_input);
    EXPECT_EQ(doc.commands[2].here_input->text, "rm $g\n");
    EXPECT_FALSE(doc.commands[2].here_input->literal);

    // The two inner commands come first and carry the mark; the `echo` that contains them and the
    // `ls` after the semicolon do not, so the mark must not leak outwards or onto later commands.
    ShellReading nested = read_shell("echo $(rm f) `id`; ls");
    ASSERT_EQ(rendered(nested), (std::vector<std::string>{"rm f", "id", "echo $(rm f) `id`", "ls"}));
    EXPECT_TRUE(nested.commands[0].in_substitution);
    EXPECT_TRUE(nested.commands[1].in_substitution);
    EXPECT_FALSE(nested.commands[2].in_substitution);
    EXPECT_FALSE(nested.commands[3].in_substitution);

    // A word is not literal when the shell could turn it into other text: a variable, a glob such
    // as `r?m`, or a brace list such as `{a,b}`. A lone `[`, an empty `{}` and quoted `"*"` or
    // `'$y'` stay as written. The word that begins with a tilde counts as literal too.
    ShellReading words = read_shell("$X r?m {a,b} [ {} \"*\" '$y' ~/bin/rm");
    ASSERT_EQ(words.commands.size(), 1u);
    std::vector<bool> literal;
    for (const auto& w : words.commands[0].words) literal.push_back(w.literal);
    EXPECT_EQ(literal, (std::vector<bool>{false, false, false, true, true, true, true, true}));
}

TEST(ReadShell, DeepNestingEndsWithoutConfidence) {
    // Also text read again for arithmetic and subscripts: each level is read a bounded number of
    // times, not twice as often as the one around it.
    for (std::string_view open : {"$(", "(", "${x:-", "\"$(", "a=(", "$(( '$(", "${x:'$(", "x['$(", "$[ '$("}) {
        std::string line;
        // No opener is ever closed, so confidence is out of reach from the start and the real
        // question is whether the reader returns at all. Recursion without a limit would exhaust
        // the stack at 5000 levels, and reading each level twice would take 2 to the power of 5000
        // steps; both show up as a crash or a hang, not as a failed check.
        for (int i = 0; i < 5000; ++i) line += open;
        ShellReading reading = read_shell(line);
        EXPECT_FALSE(reading.confident) << open;
    }
}

// The two results are independent. `sh -c "rm $X"` gives true and false: the command word is
// known, so a deny rule can match, but the full text is not known.
struct JudgeCase {
    std::string_view line;
    bool runs_rm;  // a text a deny rule is matched against starts with "rm "
    bool readable = true;
};

// Wrappers nest, so the lookup has to repeat: in `sudo nohup nice -n 1 timeout 5 env bash -c 'eval
// "rm f"'` each layer has its own options to skip, and the innermost text is shell code to be read
// afresh. Options that take a value matter most, since skipping `-u` in `sudo -u root` without
// `root` would make `root` the command word. An option the judge does not know leaves the line
// unreadable, as `sudo --frobnicate rm f` shows.
TEST(JudgeShell, LooksThroughWrappersToTheCommandWord) {
    const JudgeCase cases[] = {
        {"/bin/rm f", true},
        {"./rm f", true},
        {"X=1 rm f", true},
        {"sh -c \"rm f\"", true},
        {"bash -ec 'true; rm f' name", true},
        {"bash -o pipefail -c 'rm f'", true},
        {"bash --norc -c 'ls && /usr/bin/rm f'", true},
        {"bash <<'E'\nrm f\nE", true},
        {"sh <<< 'rm f'", true},
        {"sudo sh -s <<'E'\nrm f\nE", true},
        {"env rm f", true},
        {"env -i -u HOME A=1 B=2 rm f", true},
        {"env -S 'rm f'", true},
        {"command rm f", true},
        {"command -p rm f", true},
        {"builtin rm f", true},
        {"exec -a x rm f", true},
        {"nohup rm f", true},
        {"time -p rm f", true},
        {"nice rm f", true},
        {"nice -n 5 rm f", true},
        {"nice -5 rm f", true},
        {"timeout 5 rm f", true},
        {"timeout -s KILL -k 1 5 rm f", true},
        {"timeout --signal=KILL 5 rm f", true},
        {"sudo rm f", true},
        {"sudo -u root -E X=1 rm f", true},
        {"doas -u root rm f", true},
        {"xargs rm f", true},
        {"xargs -0 -n 1 -I{} rm f", true},
        {"xargs -i rm f", true},
        {"setsid -f rm f", true},
        {"stdbuf -oL rm f", true},
        {"ionice -c 3 rm f", true},
        {"flock /tmp/l rm f", true},
        {"flock -c 'rm f' /tmp/l", true},
        {"flock /tmp/l -c 'rm f'", true},
        {"watch -n 1 rm f", true},
        {"su -c 'rm f' root", true},
        {"su root -c 'rm f'", true},
        {"eval \"rm f\"", true},
        {"eval rm f", true},
        {"find . -exec rm f \\;", true},
        {"find . -name '*.o' -execdir rm f {} +", true},
        {"busybox rm f", true},
        {"trap 'rm f' EXIT", true},
        {"shopt -s expand_aliases; alias x='rm f'", true},
        {"sudo nohup nice -n 1 timeout 5 env bash -c 'eval \"rm f\"'", true},
        {"echo x | sudo xargs sh -c 'rm f'", true},
        {"sh - <<< 'rm f'", true},
        {"bash /dev/stdin <<'E'\nrm f\nE", true},
        {". /dev/stdin <<< 'rm f'", true},
        {"coproc C { rm f; }", true},
        {"sh <<< x ../bin/rm f", true},
        {"bash -x ./rm f", true},
        {"source /bin/rm f", true},
        // wrappers given their command on standard input
        {"su <<< 'rm f'", true},
        {"su root <<EOF\nrm f\nEOF", true},
        {"su - root <<< 'rm f'", true},
        {"sudo -s <<< 'rm f'", true},
        {"sudo -i <<E\nrm f\nE", true},
        {"doas -s <<< 'rm f'", true},
        {"doas -u root -s <<< 'rm f'", true},
        {"xargs sh -c 'rm \"$@\"' _", true},
        {"xargs nice -n 1 rm", false},
        {"xargs nice -n 1 rm f", true},
        // the wrapped command is not run
        {"command -v rm", false},
        {"sudo -l rm f", false},
        {"sh script.sh rm f", false},
        {". ./env.sh; source lib.sh", false},
        // what cannot be read
        {"$X f", false, false},
        {"X=rm; $X f", false, false},
        {"$(echo rm) f", false, false},
        {"sh -c \"$X\"", false, false},
        {"sh -c \"rm $X\"", true, false},
        {"echo rm f | sh", false, false},
        {"bash", false, false},
        {"eval \"$X\"", false, false},
        {"env $X rm f", false, false},
        {"sudo --frobnicate rm f", false, false},
        {"r?? f", false, false},
        {"{r,m}m f", false, false},
        {"find . $X rm f \\;", false, false},
        {"echo 'x", false, false},
        {"x=rm; $\\\nx f", false, false},
        {"x=rm; $\\\n{x} f", false, false},
        {"$\\\n'\\x72m' f", true},
        {"$\\\n(echo rm) f", false, false},
        {"xargs $\\\nnice -n1 rm f", false, false},
        {"source <(echo rm f)", false, false},
        {"bash <(echo rm f)", false, false},
        {"echo rm f | bash /dev/stdin", false, false},
        {"sh /dev/fd/3 3< list", false, false},
        {"echo rm f | su", false, false},
        {"su root script.sh", false, false},
        {"su -s /usr/bin/python3 <<< 'x'", false, false},
        {"su -s /bin/python3 -c 'x'", false, false},
        {"sudo -s", false, false},
        {"sudo -s '$X'", false, false},
        {"doas -s", false, false},
        {"echo rm f | xargs env", false, false},
        {"echo x | xargs timeout 5", false, false},
        {"xargs -I{} sh -c {}", false, false},
        {"xargs -i sh -c 'echo {}'", false, false},
        {"xargs -I % sh -c 'rm %'", true, false},
        {"xargs --replace=@ bash -c @", false, false},
        {"xargs sh -c", false, false},
        {"xargs sudo -u root", false, false},
        {"xargs su root", false, false},
        {"xargs find . -exec", false, false},
        {"echo rm f | xargs nice xargs", false, false},
        {"xargs find . -name x", false, false},
        {"xargs env -S'sh -c'", false, false},
        {"xargs nice xargs rm f", true, false},
        {"find . -exec {} \\;", false, false},
        {"find . -name '*.sh' -exec sh -c {} \\;", false, false},
        {"find . -exec sh -c 'rm \"$1\"' _ {} \\;", true},
    };
    for (const auto& c : cases) {
        ShellJudgement judged = judge_shell(c.line);
        const auto& texts = judged.restricted_texts;
        // The space in the prefix keeps other commands that begin with the same letters from
        // counting, and it also leaves out a bare `rm` without arguments, which fits the false
        // expected for `xargs nice -n 1 rm`. A path must already be cut to its last component by
        // now, or `/bin/rm f` would not match.
        bool rm = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("rm "); });
        EXPECT_EQ(rm, c.runs_rm) << c.line;
        EXPECT_EQ(judged.readable, c.readable) << c.line;
    }
}

// Being allowable is a property of the line, before any rule is looked at. A file write, a
// substitution, an unknown command word or an unreadable line rules it out. Writing can come from
// the program and not the syntax, so `tee f` is refused where `cat` with the same input is not. An
// unknown argument alone does no harm, as in `sudo rm $X`.
TEST(JudgeShell, WhatAnAllowRuleMayAdmit) {
    struct Case {
        std::string_view line;
        bool allowable;
    };
    const Case cases[] = {
        {"ls -la", true},
        {"ls | grep x 2>&1 > /dev/null", true},
        {"ls > out", false},
        {"ls $(id)", false},
        {"$X -la", false},
        {"echo 'x", false},
        {"tee f <<< 'x'", false},
        {"dd of=f <<E\nx\nE", false},
        {"cat <<< 'x'", true},
        {"sudo rm $X", true},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_shell(c.line).allowable, c.allowable) << c.line;

    // The source keeps the quotes and `words` has them removed, both with the leading assignment
    // still in place. Here `words` is one joined string, unlike the word list of a reading. The
    // trailing comment belongs to neither command.
    ShellJudgement judged = judge_shell("X=1 ls -a 'b c' && true # note");
    ASSERT_EQ(judged.commands.size(), 2u);
    EXPECT_EQ(judged.commands[0].source, "X=1 ls -a 'b c'");
    EXPECT_EQ(judged.commands[0].words, "X=1 ls -a b c");
    EXPECT_EQ(judged.commands[1].words, "true");
}

using D = PermissionDecision;

// The doubled braces matter: a list whose single element is a pair starting with a string becomes
// a JSON object with the key `command`, the form in which the policy receives a call.
nlohmann::json shell_call(std::string_view command) { return {{"command", command}}; }

// Takes the lists in the order deny, allow, ask. They are all of the same type, so swapped
// arguments would compile and silently test a different policy.
PermissionPolicy policy_of(std::vector<std::string> deny, std::vector<std::string> allow,
                           std::vector<std::string> ask, D default_decision) {
    PermissionPolicy policy;
    policy.deny_all(deny).allow_all(allow);
    for (auto& rule : ask) policy.ask.emplace_back(std::move(rule));
    policy.default_decision = default_decision;
    return policy;
}

// Holds only a borrowed pointer, so several cases can share one policy; the policies are locals of
// the test and outlive the call that walks the table.
struct DecisionCase {
    const PermissionPolicy* policy;
    std::string_view command;
    D expected;
};

void expect_decisions(const std::vector<DecisionCase>& cases) {
    for (const auto& c : cases) {
        // The tool name goes in as lower-case `bash` while the rules say `Bash(...)`, so these
        // checks also rely on the two being matched without regard to case.
        EXPECT_EQ(c.policy->check("bash", shell_call(c.command)), c.expected) << c.command;
    }
}

TEST(ShellRules, DenyAllowAndAskHoldForEverySpelling) {
    // The bare `bash` rule allows the whole tool, so a readable line without `rm` passes. For
    // `X=rm; $X f` the deny rule cannot be shown not to apply, and the answer falls to ask instead
    // of the allow that the tool rule would give.
    const PermissionPolicy deny_rm = policy_of({"Bash(rm:*)"}, {"bash"}, {}, D::ask);
    // An allow rule has to cover the line's commands together, so `ls` followed by a hidden `touch
    // X` is denied. Wrappers and assignments are not looked through in this direction: `sudo ls`
    // and `PATH=/tmp/evil ls` are not `ls`. Matching uses the words after quote removal, so `"git"
    // status` and `git  status` with two spaces both fit.
    const PermissionPolicy allow_ls = policy_of({}, {"Bash(ls:*)", "Bash(git status)"}, {}, D::deny);
    // The default is allow, so an ask for `$X f` can come only from the ask rule holding for a
    // command that cannot be read.
    const PermissionPolicy ask_rm = policy_of({}, {}, {"Bash(rm:*)"}, D::allow);
    const PermissionPolicy deny_default = policy_of({"Bash(rm:*)"}, {}, {}, D::deny);
    expect_decisions({
        {&deny_rm, "echo $'\\'';rm f;echo $'\\''", D::deny},
        {&deny_rm, "echo #'\nrm f", D::deny},
        {&deny_rm, "\\rm f", D::deny},
        {&deny_rm, "sudo -u x rm f", D::deny},
        {&deny_rm, "ls -la", D::allow},
        {&deny_rm, "X=rm; $X f", D::ask},
        {&deny_rm, "sh -c \"$X\"", D::ask},
        {&deny_rm, "echo 'x", D::ask},
        {&ask_rm, "\\rm f", D::ask},
        {&ask_rm, "$X f", D::ask},
        {&ask_rm, "ls", D::allow},
        {&deny_default, "$X f", D::deny},
        {&deny_default, "/bin/rm f", D::deny},
        {&allow_ls, "ls $'\\'';touch X;echo $'\\''", D::deny},
        {&allow_ls, "ls #'\ntouch X", D::deny},
        {&allow_ls, "ls > X", D::deny},
        {&allow_ls, "ls 2>&1 >/dev/null | ls", D::allow},
        {&allow_ls, "\"git\" status", D::allow},
        {&allow_ls, "git  status && ls", D::allow},
        {&allow_ls, "sudo ls", D::deny},
        {&allow_ls, "PATH=/tmp/evil ls", D::deny},
        {&allow_ls, "PATH=/tmp/evil; ls", D::deny},
        {&allow_ls, "ls 'x", D::deny},
        {&allow_ls, "", D::deny},
    });
}


// Lines that hide a command in a construct read differently by the shell, and allow prefixes that
// a leading assignment would satisfy.
TEST(ShellRules, HiddenCommandsAreRefusedOrAsked) {
    const PermissionPolicy deny_rm = policy_of({"Bash(rm:*)"}, {"bash"}, {}, D::ask);
    // With allow as the default, a hole in the reader would show up as a plain allow. A line that
    // cannot be read must give ask here, and one where the hidden `rm` is still found must give
    // deny.
    const PermissionPolicy deny_rm_default_allow = policy_of({"Bash(rm:*)"}, {}, {}, D::allow);
    const PermissionPolicy ask_rm = policy_of({}, {}, {"Bash(rm:*)"}, D::allow);
    const PermissionPolicy allow_echo = policy_of({}, {"Bash(echo:*)"}, {}, D::deny);
    // `Bash(ls*)` as a plain text prefix would match `ls_opts=-l touch f`, where the program run
    // is `touch`. An assignment is accepted only when a rule spells it out, and then the command
    // must fit too: `Y=1 make all` passes, `Y=1 makes all` does not.
    const PermissionPolicy allow_ls =
        policy_of({}, {"Bash(ls:*)", "Bash(ls*)", "Bash(X=1 ls:*)", "Bash(Y=1 make *)"}, {}, D::deny);
    // Naming `sh` or `xargs` in a rule is not enough. What they run must be visible and covered as
    // well, so `sh -c 'echo hi'` passes through the echo rule, while `echo rm f | sh` has no text
    // to check.
    const PermissionPolicy allow_wrappers = policy_of({}, {"Bash(echo:*)", "Bash(sh:*)", "Bash(xargs:*)"}, {}, D::deny);
    expect_decisions({
        {&deny_rm, "echo <<EOF\nEO\\\nF\nrm keep.txt\nEOF", D::deny},
        {&deny_rm, "echo <<EOF\nx\\\nEOF\necho '\nEOF\nrm keep.txt\necho '", D::deny},
        {&deny_rm, "echo \"${x:-'$(rm keep.txt)'}\"", D::deny},
        {&deny_rm, "echo \"${x-'$(rm keep.txt)'}\" \"${x:=''}\" \"${x:+'`rm keep.txt`'}\"", D::deny},
        {&deny_rm, "echo ${x['$(rm keep.txt)']}", D::deny},
        {&deny_rm, "echo $[ 'a[$(rm keep.txt)]' ]", D::deny},
        {&deny_rm, "x['$(rm keep.txt)']=1", D::deny},
        {&deny_rm, "echo $(( 'a[$(rm keep.txt)]' ))", D::deny},
        {&deny_rm, "A\\\nB=1 rm keep.txt", D::deny},
        {&deny_rm, "su <<< 'rm keep.txt'", D::deny},
        {&deny_rm, "su root <<EOF\nrm keep.txt\nEOF", D::deny},
        {&deny_rm, "sudo -s <<< 'rm keep.txt'", D::deny},
        {&deny_rm, "doas -s <<< 'rm keep.txt'", D::deny},
        {&deny_rm, "echo rm keep.txt | xargs env", D::ask},
        {&deny_rm, "echo keep.txt | xargs timeout 5", D::ask},
        {&deny_rm, "echo 'rm keep.txt' | xargs -I{} sh -c {}", D::ask},
        {&deny_rm, "echo rm keep.txt | su", D::ask},
        {&deny_rm, "echo hi | xargs -n1 echo", D::allow},
        {&deny_rm_default_allow, "echo rm keep.txt | xargs env", D::ask},
        {&deny_rm_default_allow, "echo \"${x:-'$(touch M)'}\"", D::ask},
        {&deny_rm_default_allow, "echo $(( 'a[$(rm keep.txt)]' ))", D::deny},
        {&ask_rm, "echo 'rm keep.txt' | xargs -I{} sh -c {}", D::ask},
        {&ask_rm, "echo \"${x:-'$(touch M)'}\"", D::ask},
        {&allow_echo, "echo <<EOF\nEO\\\nF\ntouch M\nEOF", D::deny},
        {&allow_echo, "echo <<EOF\nx\\\nEOF\necho '\nEOF\ntouch M\necho '", D::deny},
        {&allow_echo, "echo \"${x:-'$(touch M)'}\"", D::deny},
        {&allow_echo, "echo ${x['$(touch M)']}", D::deny},
        {&allow_echo, "echo $[ 'a[$(touch M)]' ]", D::deny},
        {&allow_echo, "echo=1 mkdir M", D::deny},
        {&allow_echo, "echo= mkdir M", D::deny},
        {&allow_echo, "echo=1", D::deny},
        {&allow_echo, "echo \"${x:-a}\" ${x:-'$y'} $[1 + 2] ${a[1]} ${a[$i]}", D::allow},
        {&allow_echo, "echo <<EOF\nx \\\ny\nEOF", D::allow},
        {&allow_ls, "ls_opts=-l touch f", D::deny},
        {&allow_ls, "lsx=1 touch f", D::deny},
        {&allow_ls, "X=1 touch f", D::deny},
        {&allow_ls, "X=1 ls -l", D::allow},
        {&allow_ls, "Y=1 make all", D::allow},
        {&allow_ls, "Y=1 makes all", D::deny},
        {&allow_ls, "ls -l", D::allow},
        // a wrapper an allow rule names does not let in a command it cannot show
        {&allow_wrappers, "echo rm f | sh", D::deny},
        {&allow_wrappers, "echo rm f | xargs env", D::deny},
        {&allow_wrappers, "sh -c \"$X\"", D::deny},
        {&allow_wrappers, "sh -c 'echo hi' && echo hi | xargs echo", D::allow},
    });
}

// Runs `line` with bash in `dir` under `env`, output discarded; a line still running after a
// second is ended with its whole process group, and so is whatever it left running in the
// background once it is done.
void run_bash(const std::string& line, const std::filesystem::path& dir, std::vector<std::string> env) {
    // Only the start of bash is checked. Random lines are often syntax errors or hang, so the exit
    // status and a timeout say nothing. The fatal check returns from this helper alone; the
    // caller's loop carries on.
    ASSERT_TRUE(zelvor::testing::run_bash_child({"-c", line}, dir, env, std::chrono::seconds(1)).started);
}

// An empty variable counts as unset. Text that is not a number makes `std::stoul` throw, which
// fails the test instead of quietly running the default sample.
unsigned setting(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return static_cast<unsigned>(std::stoul(value));
}

// Programs the lines may run, each a stand-in that writes its name to the record before it runs
// the real program (so nothing a line writes through one reaches outside the tree). "zrm" is the
// command the deny rules name and runs nothing; "su" starts bash as su starts a shell: with the
// text of -c, else reading standard input.
struct Programs {
    std::filesystem::path bin;
    std::filesystem::path record;
    // Kept after construction because `restore` compares the files with these texts and writes
    // them again from here.
    std::vector<std::pair<std::string, std::string>> scripts;  // name, text

    explicit Programs(const std::filesystem::path& root) : bin(root / "bin"), record(root / "record") {
        const std::string note = "echo \"$0\" >> '" + record.string() + "'\n";
        for (std::string_view tool : {"bash", "sh", "env", "nice", "timeout", "nohup", "xargs", "find", "cat", "echo",
                                      "true"}) {
            std::string found = "/usr/bin/" + std::string(tool);
            if (!std::filesystem::exists(found)) found = "/bin/" + std::string(tool);
            EXPECT_TRUE(std::filesystem::exists(found)) << tool;
            scripts.emplace_back(tool, "#!/bin/sh\n" + note + "exec " + found + " \"$@\"\n");
        }
        scripts.emplace_back("zrm", "#!/bin/sh\n" + note);
        // Accepts both `-c text` and `-ctext` and skips other arguments such as `-` or `root`. The
        // `shift 2 || exit 1` stops the loop when `-c` comes last with no text. Bash is started by
        // absolute path, so the record shows `su` and not an additional `bash`.
        scripts.emplace_back("su", "#!/bin/sh\n" + note +
                                       "c=\nwhile [ $# -gt 0 ]; do case $1 in -c) c=$2; shift 2 || exit 1;; "
                                       "-c*) c=${1#-c}; shift;; *) shift;; esac; done\n"
                                       "[ -n \"$c\" ] && exec /bin/bash -c \"$c\"\nexec /bin/bash\n");
        std::filesystem::create_directories(bin);
        for (const auto& [name, text] : scripts) write(name, text);
    }

    void write(const std::string& name, const std::string& text) const {
        std::filesystem::remove(bin / name);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is made executable and before anything can run it.
        std::ofstream(bin / name) << text;
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }

    // Puts back each stand-in a line wrote over; true when there was one.
    bool restore() const {
        bool changed = false;
        for (const auto& [name, text] : scripts) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(bin / name)) &&
                std::filesystem::file_size(bin / name, ec) == text.size()) {
                continue;
            }
            changed = true;
            write(name, text);
        }
        auto listing = std::filesystem::directory_iterator(bin);
        // Every known name exists by now, since the loop above has written back what was missing,
        // so a different count can only mean extra entries.
        if (static_cast<std::size_t>(std::distance(begin(listing), end(listing))) != scripts.size()) {
            changed = true;
            // Needs a new iterator because counting has used up the first one; copies of a
            // directory iterator share their position.
            for (const auto& entry : std::filesystem::directory_iterator(bin)) {
                bool known = false;
                for (const auto& script : scripts) known = known || entry.path().filename() == script.first;
                if (!known) std::filesystem::remove_all(entry.path());
            }
        }
        return changed;
    }

    // The names of the programs the last line ran, and an empty record for the next.
    std::vector<std::string> take_record() const {
        std::vector<std::string> names;
        {
            std::ifstream in(record);
            for (std::string name; std::getline(in, name);) names.emplace_back(last_path_component(name));
        }
        std::filesystem::remove(record);
        return names;
    }
};

// The shell itself is the judge of how it reads a line: random lines built from pieces of shell
// syntax run under bash in a tree of their own, with a PATH that holds only stand-ins for a few
// programs (a marker command "zrm" among them) that record which ran. A line that ran zrm must not
// be allowed under a deny or an ask rule for zrm; a line an allow rule for echo admits must run no
// program but echo and true, and create or change no file.
//
// The default run is a sample of a few hundred lines; ZELVOR_SHELL_AGREE_SEED and
// ZELVOR_SHELL_AGREE_LINES (for example 1, 2 and 3 with 18000) run a longer one, whose figures it
// prints.
TEST(ShellRules, AgreeWithWhatBashRuns) {
    zelvor::testing::TempTree tree;
    const Programs programs(tree.root());
    const std::filesystem::path work = tree.root() / "work";
    // Never a piece that names a path outside the tree: the lines run as whoever runs the tests.
    const std::vector<std::string> pieces = {
        " ", " ", " ", "\n", ";", "&&", "|", "(", ")", "'", "\"", "\\", "$", "`", "{ ", " }", "zrm f", "zrm f", "zrm f",
        "zrm", "z", "rm", "sh -c ", "bash -c ", "x", "<<EOF\n", "\nEOF\n", "<<'E'\n", "\nE\n", "$(", "${x:-", "$'",
        "\\x7a", "case x in x) ", ";;", " esac", "if true; then ", " fi", "for i in 1; do ", " done", "f() { ", "f",
        "coproc ", "eval ", "env ", "nice ", "xargs ", "find . -maxdepth 0 -exec ", " \\;", "<<<", "#", "((", "))",
        "a=(", "\\\n", "!", "time ", "trap ", "EXIT", "alias ", "=", "echo ", "<(", ">(", "$((", "nohup ",
        "timeout 5 ", "command ", "exec ", "'zrm f'", "\"zrm f\"", "z''rm", "\\zrm", "../bin/zrm", " zrm ", "zr\\\nm",
        "$'zrm'", "$'\\x7arm'", "sh <<< ", "bash -s <<'E'\n", "| sh", "xargs -n1 ", "env -i ", "env -S'", "nice -n1 ",
        "$x", "x=zrm;", "${x}", "\"$(", "| time ", "time { ", "{ zrm f; }", "function g { ", "while ", "[[ ", " ]]",
        "<<-E\n\t", "\t", "$\\\n", "break;", "g", "g()(", "{", "}", "2>", "&>", ">&", "1", "$x ", "'$x'", "\\$",
        "echo hi ", "echo hi ", "true", " >/dev/null ", " 2>&1", "x ", " | echo ",
        // here-documents whose lines are continued, before and at the end marker
        "EO\\\nF\n", "x\\\n", "E\\\n", "\\\\\n", "<<E\n",
        // quotes where the shell evaluates text as arithmetic or keeps quotes as they are
        "\"${x:-'", "'}\"", "${x-'", "${x:+'", "${x:='", "'}", "${x['", "']}", "$[ '", "' ]", "$[ ", " ]", "${x:'", "${x:0:'", "'a[$(",
        ")]'", "'a[`zrm f`]'", "x['", "']=1", "$(( '", "' ))", "(( '", "i='a[$(zrm f)]';", "$((i))", "((i))",
        "unset ", "let ", "declare ", "[[ -v ", "a[$(", ")]", "a[", "]=1 ",
        // names joined by a continuation, assignments before a command word
        "A\\\nB=1 ", "echo=1 ", "echo= ", "echo_x=1 ", "true=1 ", "x=1 ",
        // wrappers fed their command on standard input or by xargs
        "su ", "su <<< ", "su - root <<E\n", "su -c ", "| su", "| xargs env ", "| xargs timeout 5 ",
        "| xargs -I{} sh -c {}", "| xargs sh -c ", "| xargs nice ", "echo zrm f ", "'zrm f' ", "xargs -I{} ",
        "{}"};
    // Three policies face each line that ran the marker, because they could fail in different
    // ways: through the rule for the whole tool, through a default of allow, or through an ask
    // rule that is not applied. Deny and ask are both acceptable answers, only allow is not.
    const PermissionPolicy deny_zrm = policy_of({"Bash(zrm:*)"}, {"bash"}, {}, D::ask);
    const PermissionPolicy deny_zrm_by_default = policy_of({"Bash(zrm:*)"}, {}, {}, D::allow);
    const PermissionPolicy ask_zrm = policy_of({}, {}, {"Bash(zrm:*)"}, D::allow);
    const PermissionPolicy allow_echo = policy_of({}, {"Bash(echo:*)", "Bash(true)", "Bash(x)"}, {}, D::deny);

    // With a fixed seed the same lines are built on every run, so a failure can be repeated. The
    // generator's sequence is set by the C++ standard, and the remainder is used directly because
    // the results of the library's distributions may differ between platforms. Adding or moving a
    // piece, or a call to `rng`, changes all the lines that follow.
    const unsigned seed = setting("ZELVOR_SHELL_AGREE_SEED", 20240607);
    const int lines = static_cast<int>(setting("ZELVOR_SHELL_AGREE_LINES", 400));
    std::mt19937 rng(seed);
    int ran_zrm = 0;
    int admitted = 0;
    int unreadable = 0;
    int failures = 0;
    for (int n = 0; n < lines; ++n) {
        std::string line;
        // Some syntax around one of the commands the rules are about, more syntax after it.
        for (int k = static_cast<int>(rng() % 5); k > 0; --k) line += pieces[rng() % pieces.size()];
        // Up to four pieces come before this and up to three after it. Without a fixed core, few
        // lines would run the marker or be admitted, and the checks would seldom have anything to
        // compare.
        line += rng() % 2 == 0 ? "zrm f" : "echo hi";
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) line += pieces[rng() % pieces.size()];
        // The directory has to be empty before each run, since anything found in it afterwards is
        // taken as written by the line.
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        (void)programs.take_record();
        run_bash(line, work, {"PATH=" + programs.bin.string()});
        const std::vector<std::string> ran_programs = programs.take_record();
        const bool ran = std::find(ran_programs.begin(), ran_programs.end(), "zrm") != ran_programs.end();
        const bool unlisted = std::any_of(ran_programs.begin(), ran_programs.end(),
                                          [](const std::string& name) { return name != "echo" && name != "true"; });
        bool wrote = !std::filesystem::is_empty(work) || programs.restore();
        // Catches writes that climbed out of the working directory with `..` but stayed in the
        // tree. Leftovers are deleted so that they are not blamed on the next line.
        for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
            std::string name = entry.path().filename().string();
            if (name == "bin" || name == "work" || name == "record") continue;
            wrote = true;
            std::filesystem::remove_all(entry.path());
        }
        ran_zrm += ran;
        nlohmann::json call = shell_call(line);
        unreadable += !judge_shell(line).readable;
        // Works in one direction only: a refused line that never ran the marker is no failure,
        // since the policy may be stricter than the shell. Allowing a line that did run it is one.
        if (ran) {
            for (const auto* policy : {&deny_zrm, &deny_zrm_by_default, &ask_zrm}) {
                bool allowed = policy->check("bash", call) == D::allow;
                failures += allowed;
                // The JSON form prints newlines and quotes escaped, so a multi-line command stays
                // on one line of the report and can be copied into a table above.
                EXPECT_FALSE(allowed) << call.dump();
            }
        }
        // The opposite direction: here the policy speaks first and bash has to bear it out. The
        // marker, another recorded program or any changed file contradicts the rule.
        if (allow_echo.check("bash", call) == D::allow) {
            ++admitted;
            failures += ran || unlisted || wrote;
            EXPECT_FALSE(ran || unlisted || wrote) << call.dump();
        }
    }
    // Printed on success too, because the counts show how much a run has really exercised.
    std::printf("shell agreement: seed %u, %d lines, %d ran zrm, %d admitted by the echo rule, %d not readable, "
                "%d failures\n",
                seed, lines, ran_zrm, admitted, unreadable, failures);
    // The corpus is worth something only when both kinds of line occur.
    EXPECT_GT(ran_zrm, lines / 20) << admitted;
    // With the default 400 lines this asks for more than 10 admitted lines, and the check above
    // for more than 20 that ran the marker. The division rounds down to 0 in very short runs,
    // which still demands at least one of each.
    EXPECT_GT(admitted, lines / 40) << ran_zrm;
}

}  // namespace
}  // namespace zelvor::core::permissions
