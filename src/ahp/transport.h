// ahp — the seam between the client and the way its messages travel.
// Owns: TransportLayer (implemented by StdioTransport, HttpTransport, WebSocketTransport and
// UnixSocketTransport), PendingReplies, the id -> waiting request table shared by a transport and
// its reader task, and LineTransport, the request side of the line-based transports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ahp/records.h"
#include "base/error/result.h"
#include "base/rt/oneshot.h"
#include "base/rt/task.h"

namespace zelvor::ahp {

class TransportLayer {
public:
    virtual ~TransportLayer() = default;
    // The reply whose id equals the request's, waited for at most the transport's time-out.
    virtual rt::Task<base::Result<AhpResponse>> send_request(AhpRequest request) = 0;
    // Writes the notification; no reply is awaited.
    virtual rt::Task<base::Result<void>> send_notification(AhpNotification notification) = 0;
    virtual rt::Task<base::Result<void>> close() = 0;
};

// Requests waiting for their reply, by request id.
class PendingReplies {
public:
    // Registers `id` before its request is written, so an immediate reply is never missed.
    rt::OneShotReceiver<AhpResponse> add(const std::string& id);
    void remove(const std::string& id);
    // Hands the response to the request waiting for its id; dropped when none waits.
    void deliver(AhpResponse response);
    // The connection is finished (the reader has ended, or a write failed or could not finish in time),
    // so no reply can arrive any more: every waiting request fails now with ConnectionClosed, and so
    // does every later one, instead of waiting out its time-out.
    void close_all();
    bool closed() const;

    // Held by a reader task for its whole life: closes the table however the reader ends.
    class ReaderScope {
    public:
        explicit ReaderScope(std::shared_ptr<PendingReplies> pending) : pending_(std::move(pending)) {}
        ReaderScope(const ReaderScope&) = delete;
        ReaderScope& operator=(const ReaderScope&) = delete;
        ~ReaderScope() { pending_->close_all(); }

    private:
        std::shared_ptr<PendingReplies> pending_;
    };

    // Waits at most `timeout_ms` for the reply registered under `id`: Timeout after the time-out (the
    // entry is removed), ConnectionClosed when the entry was dropped unanswered.
    static rt::Task<base::Result<AhpResponse>> wait(std::shared_ptr<PendingReplies> pending, std::string id,
                                                    rt::OneShotReceiver<AhpResponse> reply, std::uint64_t timeout_ms);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, rt::OneShotSender<AhpResponse>> slots_;
    bool closed_ = false;
};

// The most one line of a line-based transport may hold, its line feed aside: as much as a whole HTTP
// reply may. A longer line ends the connection (the harness counts as gone), so a harness that never
// ends its line cannot make the host buffer without bound.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// The line a line-based transport writes for a message: compact JSON and a line feed.
std::string to_line(const AhpRequest& request);
std::string to_line(const AhpNotification& notification);

// A transport that writes each message as one line and whose reader task hands replies to `pending`
// (StdioTransport, UnixSocketTransport); the subclass writes the lines.
//
// Every write, the wait for the writer's turn included, is bounded by the request time-out. A write
// that fails or does not finish in time ends the connection: part of a line may have gone out, so the
// stream can carry nothing more. Once the connection has ended (that way, or because the reader saw
// its end), every send fails at once with ConnectionClosed.
class LineTransport : public TransportLayer {
public:
    // Registers the id before the line is written and drops it again when the write fails.
    rt::Task<base::Result<AhpResponse>> send_request(AhpRequest request) override;
    rt::Task<base::Result<void>> send_notification(AhpNotification notification) override;
    // Nothing to do: the subclass's destructor ends the connection.
    rt::Task<base::Result<void>> close() override;

protected:
    LineTransport(std::shared_ptr<PendingReplies> pending, std::uint64_t timeout_ms)
        : pending_(std::move(pending)), timeout_ms_(timeout_ms) {}
    // Writes the whole line, one writer at a time; an io error when it cannot.
    virtual rt::Task<base::Result<void>> write_line(std::string line) = 0;
    // Ends the connection after a failed write, so the harness and the reader task see its end.
    virtual void end_connection() = 0;

private:
    rt::Task<base::Result<void>> write_bounded(std::string line);

    std::shared_ptr<PendingReplies> pending_;
    std::uint64_t timeout_ms_;
};

}  // namespace zelvor::ahp
