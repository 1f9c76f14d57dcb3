#include "base/process/line_reader.h"

#include <signal.h>

#include <boost/system/system_error.hpp>

#include "base/process/impl.h"

namespace zelvor::base::process {

namespace {
constexpr std::size_t kLineReadBytes = 64 * 1024;
}

LineReader::LineReader(PipeReader pipe, LineOptions options) : pipe_(std::move(pipe)), options_(options) {}

std::string LineReader::take_line(std::size_t length, bool terminated) {
    std::string line = buffer_.substr(head_, length);
    head_ += length;
    scanned_ = 0;
    if (terminated && options_.ending != LineEnding::keep) {
        line.pop_back();  // the "\n"
        if (options_.ending == LineEnding::strip_crlf && !line.empty() && line.back() == '\r') line.pop_back();
    }
    return line;
}

rt::Task<Result<std::optional<std::string>>> LineReader::next_line() {
    for (;;) {
        std::size_t available = buffer_.size() - head_;
        std::size_t newline = buffer_.find('\n', head_ + scanned_);
        bool limited = options_.max_line_bytes != 0;
        if (newline != std::string::npos) {
            std::size_t length = newline - head_;  // without the "\n"
            if (limited && length > options_.max_line_bytes) co_return take_line(options_.max_line_bytes, false);
            co_return take_line(length + 1, true);
        }
        // More than a full line's worth and still no newline: hand out a piece.
        if (limited && available > options_.max_line_bytes) co_return take_line(options_.max_line_bytes, false);
        scanned_ = available;
        if (eof_) {
            if (available == 0) co_return std::optional<std::string>();
            co_return take_line(available, false);
        }

        // Drop returned lines before growing, so the buffer holds at most one partial line and
        // one read.
        buffer_.erase(0, head_);
        head_ = 0;
        std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + kLineReadBytes);
        Result<std::size_t> n{std::size_t{0}};
        try {
            n = co_await pipe_.read_some(std::span<char>(buffer_.data() + old_size, kLineReadBytes));
        } catch (const boost::system::system_error&) {
            // Cancelled before the read began: kill as a cancelled read would have.
            buffer_.resize(old_size);
            if (pipe_.impl_) (void)pipe_.impl_->group->signal(SIGKILL);
            co_return Error::cancelled("reading from the child process was cancelled");
        }
        buffer_.resize(old_size + (n ? *n : 0));
        if (!n) co_return std::move(n).error();
        if (*n == 0) eof_ = true;
    }
}

}  // namespace zelvor::base::process
