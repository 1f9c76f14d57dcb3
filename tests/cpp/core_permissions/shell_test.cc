#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/permissions/policy.h"
#include "core/permissions/shell_judge.h"
#include "core/permissions/shell_reader.h"

namespace zelvor::core::permissions {
namespace {

// A command as its assignments and words after quote removal, or its text when it has neither.
std::vector<std::string> rendered(const ShellReading& reading) {
    std::vector<std::string> out;
    for (const auto& cmd : reading.commands) {
        std::string text;
        for (const auto* list : {&cmd.assignments, &cmd.words}) {
            for (const auto& w : *list) text += (text.empty() ? "" : " ") + w.text;
        }
        out.push_back(cmd.words.empty() && cmd.assignments.empty() ? cmd.source : text);
    }
    return out;
}

struct ReadCase {
    std::string_view line;
    std::vector<std::string> commands;
    bool confident = true;
    bool substitution = false;
};

TEST(ReadShell, FindsEverySimpleCommandAsTheShellReadsIt) {
    const ReadCase cases[] = {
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
        {"time -p ls; coproc rm f", {"time -p ls", "rm f"}},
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
    for (const auto& c : cases) {
        ShellReading reading = read_shell(c.line);
        EXPECT_EQ(rendered(reading), c.commands) << c.line;
        EXPECT_EQ(reading.confident, c.confident) << c.line;
        EXPECT_EQ(reading.has_substitution, c.substitution) << c.line;
    }
}

TEST(ReadShell, RedirectionsHereInputAndSubstitutionMarks) {
    struct Case {
        std::string_view line;
        bool writes;
    };
    const Case writes[] = {
        {"ls > f", true},      {"ls >> f", true},      {"ls 2> f", true},          {"ls &> f", true},
        {"ls &>> f", true},    {"ls >| f", true},      {"ls <> f", true},          {"ls >& f", true},
        {"ls > $F", true},     {"> f", true},          {"(ls) > f", true},         {"ls 2>&1", false},
        {"ls >&2", false},     {"ls 2>&-", false},     {"ls > /dev/null", false},  {"ls &>/dev/null", false},
        {"cat < f", false},    {"cat <&3", false},     {"ls > '/dev/null'", false}, {"ls 2>/dev/null >&2", false},
    };
    for (const auto& c : writes) {
        ShellReading reading = read_shell(c.line);
        bool any = std::any_of(reading.commands.begin(), reading.commands.end(), [](const auto& cmd) { return cmd.writes_file; });
        EXPECT_EQ(any, c.writes) << c.line;
    }

    ShellReading doc = read_shell("sh <<'EOF' | cat <<< \"$x\"\nrm f\nEOF\nbash <<E\nrm $g\nE");
    ASSERT_EQ(doc.commands.size(), 3u);
    ASSERT_TRUE(doc.commands[0].here_input);
    EXPECT_EQ(doc.commands[0].here_input->text, "rm f\n");
    EXPECT_TRUE(doc.commands[0].here_input->literal);
    ASSERT_TRUE(doc.commands[1].here_input);
    EXPECT_FALSE(doc.commands[1].here_input->literal);
    ASSERT_TRUE(doc.commands[2].here_input);
    EXPECT_EQ(doc.commands[2].here_input->text, "rm $g\n");
    EXPECT_FALSE(doc.commands[2].here_input->literal);

    ShellReading nested = read_shell("echo $(rm f) `id`; ls");
    ASSERT_EQ(rendered(nested), (std::vector<std::string>{"rm f", "id", "echo $(rm f) `id`", "ls"}));
    EXPECT_TRUE(nested.commands[0].in_substitution);
    EXPECT_TRUE(nested.commands[1].in_substitution);
    EXPECT_FALSE(nested.commands[2].in_substitution);
    EXPECT_FALSE(nested.commands[3].in_substitution);

    ShellReading words = read_shell("$X r?m {a,b} [ {} \"*\" '$y' ~/bin/rm");
    ASSERT_EQ(words.commands.size(), 1u);
    std::vector<bool> literal;
    for (const auto& w : words.commands[0].words) literal.push_back(w.literal);
    EXPECT_EQ(literal, (std::vector<bool>{false, false, false, true, true, true, true, true}));
}

TEST(ReadShell, DeepNestingEndsWithoutConfidence) {
    for (std::string_view open : {"$(", "(", "${x:-", "\"$(", "a=("}) {
        std::string line;
        for (int i = 0; i < 5000; ++i) line += open;
        ShellReading reading = read_shell(line);
        EXPECT_FALSE(reading.confident) << open;
    }
}

struct JudgeCase {
    std::string_view line;
    bool runs_rm;  // a text a deny rule is matched against starts with "rm "
    bool readable = true;
};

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
        // the wrapped command is not run
        {"command -v rm", false},
        {"sudo -l rm f", false},
        {"sh script.sh rm f", false},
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
    };
    for (const auto& c : cases) {
        ShellJudgement judged = judge_shell(c.line);
        const auto& texts = judged.restricted_texts;
        bool rm = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("rm "); });
        EXPECT_EQ(rm, c.runs_rm) << c.line;
        EXPECT_EQ(judged.readable, c.readable) << c.line;
    }
}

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

    ShellJudgement judged = judge_shell("X=1 ls -a 'b c' && true # note");
    ASSERT_EQ(judged.commands.size(), 2u);
    EXPECT_EQ(judged.commands[0].source, "X=1 ls -a 'b c'");
    EXPECT_EQ(judged.commands[0].words, "X=1 ls -a b c");
    EXPECT_EQ(judged.commands[1].words, "true");
}

using D = PermissionDecision;

nlohmann::json shell_call(std::string_view command) { return {{"command", command}}; }

TEST(ShellRules, DenyAllowAndAskHoldForEverySpelling) {
    PermissionPolicy deny_rm;
    deny_rm.deny_all({"Bash(rm:*)"}).allow_all({"bash"});
    PermissionPolicy allow_ls;
    allow_ls.allow_all({"Bash(ls:*)", "Bash(git status)"});
    allow_ls.default_decision = D::deny;
    PermissionPolicy ask_rm;
    ask_rm.ask.emplace_back("Bash(rm:*)");
    ask_rm.default_decision = D::allow;
    PermissionPolicy deny_default;
    deny_default.deny_all({"Bash(rm:*)"});
    deny_default.default_decision = D::deny;

    struct Case {
        const PermissionPolicy* policy;
        std::string_view command;
        D expected;
    };
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy->check("bash", shell_call(c.command)), c.expected) << c.command;
    }
}

}  // namespace
}  // namespace zelvor::core::permissions
