// tests/fuzz — the line-based transports' reading, whole against pieces: the input goes through a
// child's pipe (`cat`) in pieces cut by the input itself, a short pause after each so they arrive
// in separate reads, and is read back line by line as the stdio transports read a peer's output.
// Oracle: the lines are the input split at its line feeds (a last line without one included),
// however the pieces fell.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process/command.h"
#include "base/process/line_reader.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "fuzz.h"

namespace zelvor::fuzz {

// Both pipes hold this much, so the whole input can be written before anything is read.
inline constexpr std::size_t kLineStreamLimit = 32 * 1024;

inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

inline rt::Task<base::Result<std::vector<std::string>>> lines_through_pipe(std::string text) {
    namespace process = base::process;
    auto child = process::Command("cat")
                     .env_clear()
                     .env("PATH", "/usr/bin:/bin")
                     .stdin_mode(process::Stdio::piped)
                     .stdout_mode(process::Stdio::piped)
                     .spawn(rt::runtime().executor());
    if (!child) co_return std::move(child).error();
    std::optional<process::PipeWriter> in = child->take_stdin();
    std::optional<process::PipeReader> out = child->take_stdout();
    for (std::string_view piece : pieces(text, cuts(text, 512))) {
        auto wrote = co_await in->write_all(piece);
        if (!wrote) co_return std::move(wrote).error();
        co_await rt::sleep(std::chrono::microseconds(200));
    }
    in->close();
    process::LineReader reader(std::move(*out), {process::LineEnding::strip_lf, 0});
    std::vector<std::string> lines;
    for (;;) {
        auto line = co_await reader.next_line();
        if (!line) co_return std::move(line).error();
        if (!*line) break;
        lines.push_back(std::move(**line));
    }
    (void)co_await child->wait();
    co_return lines;
}

// The lines of `text` as the line reader gives them, checked against the plain split; `text` longer
// than kLineStreamLimit is split without the pipe.
inline std::vector<std::string> read_lines_checked(const char* target, std::string_view text) {
    std::vector<std::string> expected = split_lines(text);
    if (text.size() > kLineStreamLimit) return expected;
    auto got = rt::block_on(lines_through_pipe(std::string(text)));
    if (!got || !*got) fail(target, "the pipe to cat failed");
    if (**got != expected) fail(target, "lines read from the pipe differ from the input's lines");
    return expected;
}

}  // namespace zelvor::fuzz
