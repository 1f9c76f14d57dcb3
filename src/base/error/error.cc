/*
 * Implements the error value as a linked chain of shared, constant nodes, outermost first.
 * Wrapping puts a new node in front of the old chain, and the lookups walk from the front until
 * they find what they want. Changing an error means replacing its node, so copies that share the
 * old one are not affected.
 */
#include "base/error/error.h"

#include <cstring>

namespace zelvor::base {

// The node is filled while still mutable, then stored as a pointer to const.
Error::Error(std::string message, ErrorKind kind) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->kind = kind;
    node_ = std::move(node);
}

Error Error::from_errno(int err) { return from_error_code(std::error_code(err, std::generic_category())); }

Error Error::from_error_code(std::error_code code) {
    auto node = std::make_shared<Node>();
    // Same shape the platform layer uses everywhere: "No such file or directory (os error 2)".
    node->message = fmt::format("{} (os error {})", code.message(), code.value());
    node->kind = ErrorKind::io;
    node->code = code;
    return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::cancelled(std::string message) { return Error(std::move(message), ErrorKind::cancelled); }
Error Error::timed_out(std::string message) { return Error(std::move(message), ErrorKind::timed_out); }

// The new node keeps the default kind `other` and no code, so kind() and os_error() look through
// it to the cause.
Error Error::context(std::string outer) const& {
    auto node = std::make_shared<Node>();
    node->message = std::move(outer);
    node->cause = node_;
    return Error(std::shared_ptr<const Node>(std::move(node)));
}

// Moves the chain instead of sharing it. This error is left without a node and must be assigned
// again before its accessors are used.
Error Error::context(std::string outer) && {
    auto node = std::make_shared<Node>();
    node->message = std::move(outer);
    node->cause = std::move(node_);
    return Error(std::shared_ptr<const Node>(std::move(node)));
}

const std::string& Error::message() const { return node_->message; }

// For "save failed" caused by "disk full" the result is "save failed: disk full".
std::string Error::chain() const {
    std::string out = node_->message;
    for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
        out += ": ";
        out += n->message;
    }
    return out;
}

// The reference points into the innermost node and is valid only while some Error still holds that
// chain.
const std::string& Error::root_message() const {
    const Node* n = node_.get();
    while (n->cause) n = n->cause.get();
    return n->message;
}

std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) out.push_back(n->message);
    return out;
}

ErrorKind Error::kind() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
        if (n->kind != ErrorKind::other) return n->kind;
    }
    return ErrorKind::other;
}

// A code of value 0 counts as absent, so the search moves on to the cause.
std::error_code Error::os_error() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
        if (n->code) return n->code;
    }
    return {};
}

// The result shares the nodes of this chain; nothing is copied.
std::optional<Error> Error::cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
}

// Copies the node before changing it, because other errors may share the current one. The causes
// behind it stay shared.
void Error::set_payload(std::any payload) {
    auto node = std::make_shared<Node>(*node_);
    node->payload = std::move(payload);
    node_ = std::move(node);
}

}  // namespace zelvor::base
