/*
 * Builds errors as immutable, shared nodes linked through `inner`, from the outermost message down
 * to the first cause. The factories make one node each, and an Error without a node stands for no
 * error. Readers walk the links: is() compares node addresses, never text, while the system
 * lookups stop at the first node that carries an errno. The kinds below therefore work as
 * identities that wrapping preserves.
 */
#include <optional>
#include <string>

#include "engine/internal.hpp"

namespace quorlix {

// Copies match this constant through is(), but a second Error::New with the same text makes a
// different node and does not.
const Error ErrUnsupportedImage = Error::New("unsupported image format");
const Error ErrMalformedImage = Error::New("malformed image");
const Error ErrMetadataRemains = Error::New("privacy metadata remains after cleaning");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrOutputTooSmall = Error::New("output buffer too small");

struct Error::Node {
    std::string message;
    Error inner;
    // 0 marks a node without a system error, which the lookups pass over.
    int systemErrno = 0;
    std::string systemPath;
    std::optional<std::string> plain;  // when the message quotes a name
};

namespace {

std::optional<std::string> plainOf(const std::string& message, std::string plainMessage) {
    if (plainMessage.empty() || plainMessage == message) return std::nullopt;
    return plainMessage;
}

}  // namespace

Error Error::New(std::string message) {
    return Error(std::make_shared<const Node>(Node{std::move(message), Error(), 0, {}, std::nullopt}));
}

Error Error::New(std::string message, std::string plainMessage) {
    // Taken before `message` is moved into the node, because plainOf compares the two texts.
    std::optional<std::string> plain = plainOf(message, std::move(plainMessage));
    return Error(std::make_shared<const Node>(Node{std::move(message), Error(), 0, {}, std::move(plain)}));
}

Error Error::Wrap(std::string message, Error inner) {
    return Error(std::make_shared<const Node>(Node{std::move(message), std::move(inner), 0, {}, std::nullopt}));
}

// Wrapping `kind` keeps it findable: a detail of "x" on ErrMalformedImage reads "malformed image:
// x" and still answers is(ErrMalformedImage).
Error Error::Detail(const Error& kind, std::string_view detail) {
    std::string message = kind.message();
    message += ": ";
    message += detail;
    return Wrap(std::move(message), kind);
}

Error Error::System(std::string message, int errnum, std::string path, std::string plainMessage) {
    std::optional<std::string> plain = plainOf(message, std::move(plainMessage));
    return Error(std::make_shared<const Node>(Node{std::move(message), Error(), errnum, std::move(path), std::move(plain)}));
}

int Error::systemErrno() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->inner.node_.get())
        if (n->systemErrno != 0) return n->systemErrno;
    return 0;
}

// Stops at the same node as systemErrno(), so number and path belong together. The path may be
// empty even when the number is set.
const std::string& Error::systemPath() const noexcept {
    static const std::string none;
    for (const Node* n = node_.get(); n != nullptr; n = n->inner.node_.get())
        if (n->systemErrno != 0) return n->systemPath;
    return none;
}

const std::string& Error::message() const noexcept {
    static const std::string none;
    return node_ ? node_->message : none;
}

const std::string& Error::plainMessage() const noexcept {
    // Looks at the outermost node alone; a plain text further down the chain is not used once the
    // error is wrapped.
    return node_ && node_->plain ? *node_->plain : message();
}

Error Error::unwrap() const noexcept { return node_ ? node_->inner : Error(); }

bool Error::is(const Error& target) const noexcept {
    if (!target) return false;
    for (const Node* n = node_.get(); n != nullptr; n = n->inner.node_.get())
        if (n == target.node_.get()) return true;
    return false;
}

Error malformed(std::string_view detail) { return Error::Detail(ErrMalformedImage, detail); }

Error inputTooLarge() { return Error::New("input exceeds " + std::to_string(MaxInputBytes) + " bytes"); }

Error c2paRemains() { return Error::Detail(ErrMetadataRemains, "C2PA detected but not removed"); }

}  // namespace quorlix
