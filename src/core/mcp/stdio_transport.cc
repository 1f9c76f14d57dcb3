/*
 * Runs a child process and exchanges newline-terminated JSON-RPC messages with it. A request puts
 * a reply slot into the shared Pending map and queues its line; run_writer drains that queue into
 * the child's input, while run_reader splits the child's output into lines and gives each to
 * handle_line. That function completes the matching slot, queues a notification, or returns an
 * answer that the reader puts on the same input queue. When the reader stops, for whatever reason,
 * it closes Pending, so waiting requests fail and later ones are refused.
 */
#include "core/mcp/stdio_transport.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log/log.h"
#include "base/process/process.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/rt.h"
#include "base/rt/time.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::mcp {

namespace {
constexpr std::string_view kStdioTransportLog = "zelvor_code_core::mcp::transport::stdio";

// ["a", "b"]: how the arguments appear in the spawn error.
std::string debug_list(const std::vector<std::string>& items) {
    // Quotes and backslashes get a backslash in front, other characters pass unchanged: the items
    // a"b and c give ["a\"b", "c"], and an empty list gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}
}  // namespace

// A slot stays in the map while its request waits; it leaves by a matching reply, by remove, by
// replacement or by close_all. Once closed is set it stays set and no slot is added, which is what
// makes a request after the end of output fail instead of waiting.
struct StdioTransport::Pending {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, rt::OneShotSender<JsonRpcResponse>> slots;
    bool closed = false;  // the server's output ended: no reply can arrive any more

    // Drops every waiting slot, so each waiting request fails now instead of at its time limit.
    void close_all() {
        // Declared before the lock so that it is destroyed after it: the senders are dropped, and
        // their waiting requests notified, with the mutex already released.
        std::unordered_map<std::uint64_t, rt::OneShotSender<JsonRpcResponse>> dropped;
        std::lock_guard lock(mutex);
        closed = true;
        dropped.swap(slots);
    }

    void remove(std::uint64_t id) {
        // Outlives the lock for the same reason as in close_all. An id that is no longer in the
        // map is fine and changes nothing.
        std::optional<rt::OneShotSender<JsonRpcResponse>> dropped;
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it != slots.end()) {
            dropped.emplace(std::move(it->second));
            slots.erase(it);
        }
    }
};

namespace {

// Runs detached, so it takes the pipe and the queue by value and owns them until it ends. The
// queue runs dry for good when both of its senders are gone, the transport's and the copy held by
// run_reader. One task doing all the writing keeps lines from mixing.
rt::Task<void> run_writer(base::process::PipeWriter stdin_pipe, rt::Receiver<std::string> lines) {
    for (;;) {
        std::optional<std::string> line = co_await lines.recv();
        if (!line) break;  // the transport is gone
        base::Result<void> written = co_await stdin_pipe.write_all(*line);
        if (!written) {
            base::log::error(kStdioTransportLog, "Failed to write to MCP stdin: {}", written.error().message());
            break;
        }
    }
    // Leaving drops the queue's receiving end (later sends fail) and closes the child's input.
}

// The answer to write back when the line is a request from the server.
std::optional<std::string> handle_line(std::string_view text, StdioTransport::Pending& pending,
                                       const rt::Sender<McpNotification>& notifications);

// Also detached: its share of pending keeps the map alive even if the transport is destroyed
// first. Each way out of the loop leads to close_all at the end, so a new exit must be a break and
// not a return.
rt::Task<void> run_reader(base::process::PipeReader stdout_pipe, std::shared_ptr<StdioTransport::Pending> pending,
                          rt::Sender<McpNotification> notifications, rt::Sender<std::string> answers) {
    // No length cap: a reply holding a large tool result is still one line.
    base::process::LineReader lines(std::move(stdout_pipe), {base::process::LineEnding::strip_lf, 0});
    for (;;) {
        base::Result<std::optional<std::string>> line = co_await lines.next_line();
        if (!line) {
            base::log::error(kStdioTransportLog, "Failed to read MCP stdout: {}", line.error().message());
            break;
        }
        if (!*line) {
            base::log::debug(kStdioTransportLog, "MCP stdout closed");
            break;
        }
        // Bad UTF-8 is treated like a failed read and ends the reader for good, whereas a line
        // that is valid text but no known message is just skipped in handle_line.
        if (auto bad = base::util::validate_utf8(**line)) {
            base::log::error(kStdioTransportLog, "Failed to read MCP stdout: {}", "stream did not contain valid UTF-8");
            break;
        }
        std::optional<std::string> answer = handle_line(**line, *pending, notifications);
        // A server awaiting its answer holds what it does meanwhile, the client's call perhaps.
        if (!answer) continue;
        base::Result<void> queued = co_await answers.send(std::move(*answer));
        // A closed input queue does not end the loop, since replies to requests already written
        // can still arrive on the output.
        if (!queued) base::log::debug(kStdioTransportLog, "MCP stdin closed, request from the server left unanswered");
    }
    pending->close_all();
}

std::optional<std::string> handle_line(std::string_view raw, StdioTransport::Pending& pending,
                                       const rt::Sender<McpNotification>& notifications) {
    std::string_view text = base::util::trim(raw);
    if (text.empty()) return std::nullopt;
    base::Result<IncomingMessage> message = read_incoming(text);
    if (!message) {
        // The line is logged in full and dropped; a server that prints stray text on its output
        // does not break the connection.
        base::log::warn(kStdioTransportLog, "Unknown MCP message: {}", text);
        return std::nullopt;
    }
    if (auto* response = std::get_if<JsonRpcResponse>(&*message)) {
        if (!response->id) return std::nullopt;  // a response nobody can claim
        std::optional<rt::OneShotSender<JsonRpcResponse>> slot;
        {
            // The slot is moved out under the lock and completed after it is released. Taking it
            // out also means that a second reply with the same id finds nothing and is ignored, as
            // does one that comes after its request timed out.
            std::lock_guard lock(pending.mutex);
            auto it = pending.slots.find(*response->id);
            if (it != pending.slots.end()) {
                slot.emplace(std::move(it->second));
                pending.slots.erase(it);
            }
        }
        // The result is ignored because the request may have stopped waiting between the lookup
        // and this send.
        if (slot) (void)slot->send(std::move(*response));
        return std::nullopt;
    }
    if (auto* request = std::get_if<JsonRpcServerRequest>(&*message)) {
        base::log::debug(kStdioTransportLog, "MCP server request answered", {{"method", request->method}});
        // The newline ends the message for the server, which reads one message per line.
        return to_text(answer_server_request(*request)) + '\n';
    }
    const auto& notification = std::get<JsonRpcNotification>(*message);
    // try_send returns at once where send would wait for room. Failures other than a full queue
    // are passed over without a log line.
    base::Result<void> queued = notifications.try_send(McpNotification::from_json_rpc(notification));
    // Nobody has to read notifications, so a full queue drops them rather than stop reading replies.
    if (!queued && queued.error().kind() == base::ErrorKind::would_block) {
        base::log::debug(kStdioTransportLog, "MCP notification queue full, dropping notification", {{"method", notification.method}});
    }
    return std::nullopt;
}

}  // namespace

StdioTransport::StdioTransport(rt::Sender<std::string> stdin_tx, std::shared_ptr<Pending> pending,
                               std::unique_ptr<base::process::Child> child, rt::Receiver<McpNotification> notifications,
                               std::uint64_t timeout_secs)
    : stdin_tx_(std::move(stdin_tx)),
      pending_(std::move(pending)),
      child_(std::move(child)),
      notification_rx_(std::move(notifications)),
      timeout_secs_(timeout_secs) {}

// Defined here because the header only forward-declares Child, and unique_ptr needs the complete
// type to delete it.
StdioTransport::~StdioTransport() = default;

base::Result<std::shared_ptr<StdioTransport>> StdioTransport::spawn_with_timeout(std::string command,
                                                                                 std::vector<std::string> args,
                                                                                 std::map<std::string, std::string> env,
                                                                                 std::uint64_t timeout_secs) {
    base::process::Command cmd(command);
    cmd.args(args)
        .stdin_mode(base::process::Stdio::piped)
        .stdout_mode(base::process::Stdio::piped)
        // The server's diagnostics are not protocol; discarding them means it can never block on them.
        .stderr_mode(base::process::Stdio::null);
    for (const auto& [key, value] : env) cmd.env(key, value);
    base::Result<base::process::Child> spawned = cmd.spawn(rt::runtime().executor());
    // The message shows the command and its arguments, for example: Failed to spawn MCP server:
    // tool ["-v", "x"]. Both were passed to cmd as lvalues, so they are still there to print.
    if (!spawned) {
        return std::move(spawned).error().context(
            fmt::format("Failed to spawn MCP server: {} {}", command, debug_list(args)));
    }
    auto child = std::make_unique<base::process::Child>(std::move(*spawned));
    std::optional<base::process::PipeWriter> stdin_pipe = child->take_stdin();
    if (!stdin_pipe) return base::Error("No stdin");
    std::optional<base::process::PipeReader> stdout_pipe = child->take_stdout();
    if (!stdout_pipe) return base::Error("No stdout");

    // Both queues have the same capacity but differ when full: senders of lines wait for room,
    // notifications are dropped.
    auto [line_tx, line_rx] = rt::channel<std::string>(kStdioQueueCapacity);
    auto [note_tx, note_rx] = rt::channel<McpNotification>(kStdioQueueCapacity);
    auto pending = std::make_shared<Pending>();

    rt::spawn_detached(run_writer(std::move(*stdin_pipe), std::move(line_rx)));
    // The reader answers the server's requests on the same queue; it holds its sender until the child's
    // output ends, which the kill at the transport's end brings about.
    rt::spawn_detached(run_reader(std::move(*stdout_pipe), pending, std::move(note_tx), line_tx));

    // The moves have to come last, as the reader was given copies of line_tx and pending above.
    // The constructor is private, so make_shared cannot be used here.
    return std::shared_ptr<StdioTransport>(
        new StdioTransport(std::move(line_tx), std::move(pending), std::move(child), std::move(note_rx), timeout_secs));
}

rt::Task<base::Result<JsonRpcResponse>> StdioTransport::request(JsonRpcRequest request) {
    if (!connected_.load()) co_return base::Error("Transport not connected");
    const std::uint64_t id = request.id;
    auto [tx, rx] = rt::oneshot<JsonRpcResponse>();
    {
        // Registered before the line is queued, so an immediate reply is not missed. A slot already under
        // this id is replaced, which closes it.
        std::optional<rt::OneShotSender<JsonRpcResponse>> replaced;
        std::lock_guard lock(pending_->mutex);
        // Checked under the mutex that close_all takes, so nothing falls between: a slot added
        // before close_all is dropped by it, and a request that comes after sees closed here. The
        // lock ends with this block, before the first co_await.
        if (pending_->closed) co_return base::Error("Response channel closed");
        auto it = pending_->slots.find(id);
        if (it != pending_->slots.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(tx);
        } else {
            pending_->slots.emplace(id, std::move(tx));
        }
    }
    std::string line = to_text(request);
    line += '\n';
    // Waits while the queue is full, and that wait is not covered by the time limit.
    base::Result<void> queued = co_await stdin_tx_.send(std::move(line));
    if (!queued) {
        pending_->remove(id);
        co_return base::Error("Failed to send request");
    }
    // The clock starts now, with the line queued but perhaps not yet written to the child.
    auto waiting = rx.recv();
    base::Result<JsonRpcResponse> reply =
        co_await rt::with_timeout(std::chrono::duration<double>(static_cast<double>(timeout_secs_)), std::move(waiting));
    if (reply) co_return reply;
    // After a timeout the slot would otherwise stay in the map. If close_all has emptied the map
    // already, this does nothing.
    pending_->remove(id);
    if (reply.error().is_timed_out()) co_return base::Error(fmt::format("MCP request timed out after {}s", timeout_secs_));
    co_return base::Error("Response channel closed");
}

// Success means that the line was queued; a later write failure shows up just in the log of
// run_writer.
rt::Task<base::Result<void>> StdioTransport::notify(JsonRpcNotification notification) {
    if (!connected_.load()) co_return base::Error("Transport not connected");
    std::string line = to_text(notification);
    line += '\n';
    base::Result<void> queued = co_await stdin_tx_.send(std::move(line));
    if (!queued) co_return base::Error("Failed to send notification");
    co_return base::ok();
}

rt::Receiver<McpNotification> StdioTransport::notifications() { return notification_rx_.take(); }

// Clearing connected_ first turns new requests away before the child is killed. Requests already
// waiting fail once the child's output ends and the reader calls close_all.
rt::Task<base::Result<void>> StdioTransport::close() {
    connected_.store(false);
    rt::MutexGuard guard = co_await child_mutex_.lock();
    // Taking the child out makes a second close find null and return ok. The guard is held through
    // kill and wait, so a concurrent close returns after the process has been reaped. Neither
    // outcome is reported.
    std::unique_ptr<base::process::Child> child = std::move(child_);
    if (child) {
        (void)child->kill();
        (void)co_await child->wait();
    }
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
