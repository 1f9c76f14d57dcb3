// base/process — a child's output read line by line.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "base/process/pipe.h"
#include "base/rt/task.h"

namespace zelvor::base::process {

enum class LineEnding {
    strip_lf,    // "\n" removed; a "\r" before it stays
    strip_crlf,  // "\n" removed together with a "\r" directly before it
    keep,        // lines end as they did, so an unterminated last line is recognisable
};

struct LineOptions {
    LineEnding ending = LineEnding::strip_lf;
    // A line longer than this arrives in pieces of this many bytes, so a child that never
    // prints a newline cannot make the reader buffer without bound. 0 means no limit.
    std::size_t max_line_bytes = 1024 * 1024;
};

// Splits a pipe into lines. Lines may span any number of reads; bytes are passed through
// unchanged (no encoding check). A last line without a newline is still returned.
class LineReader {
public:
    explicit LineReader(PipeReader pipe, LineOptions options = {});

    // The next line; nullopt once the stream has ended and every line was returned. Cancelling
    // it kills the child's process group (see PipeReader); buffered bytes are kept.
    rt::Task<Result<std::optional<std::string>>> next_line();

private:
    std::string take_line(std::size_t length, bool terminated);

    PipeReader pipe_;
    LineOptions options_;
    std::string buffer_;
    std::size_t head_ = 0;     // start of the unreturned bytes in buffer_
    std::size_t scanned_ = 0;  // bytes from head_ known to hold no newline
    bool eof_ = false;
};

}  // namespace zelvor::base::process
