#pragma once
// The object connection between the processes of one user: a thread's
// default connection serves a root object under a registered name, and a
// process that looks the name up gets a proxy to that root and sends it
// messages by selector name.
//
// Only property lists travel: arguments and results are copied (property
// lists, booleans, integers, or nil), never objects; the peer never chooses
// a class. Names live in a per-user 0700 folder beside the distributed
// notification centre's (ZO_CONNECTION_DIR moves it); every connection's
// peer must be this user, and a message above the size cap ends the
// conversation. Messages are handled on the run loop of the thread that
// made the connection.
//
// A method that takes more than two arguments gets them as one ZoArray in
// its first argument (ZoNull for nil), since methods by name take two.
//
// POSIX serves a name as a Unix socket in that folder; Windows as a named
// pipe (byte mode, this user's only) whose name the folder is part of, each
// end checking the process at the other.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zo/ZoArray.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

// Error codes of ZoConnectionErrorDomain ("ZoConnectionErrorDomain").
enum ZoConnectionError : int {
    ZoConnectionNoPeer = 1,      // nobody holds the name, or the peer went
    ZoConnectionRefused = 2,     // the receiver refused the selector
    ZoConnectionUnanswered = 3,  // the receiver has no method for it
    ZoConnectionFailed = 4,      // the method raised
    ZoConnectionTimedOut = 5,
    ZoConnectionBadMessage = 6,  // not a property list, or above the cap
};
extern const ZoConstantString ZoConnectionErrorDomain;

// A protocol: the selectors it lists, with their oneway marks, and those
// of the protocols it adopts.
struct ZoProtocolMethod {
    std::string selector;
    bool oneway = false;
};

class ZoProtocol : public ZoObject {
    ZO_DECLARE_CLASS(ZoProtocol)
public:
    ZoProtocol() = default;
    static Ref<ZoProtocol> protocolWithName(std::string_view name, std::vector<ZoProtocolMethod> methods,
                                            std::vector<Ref<ZoProtocol>> adopted = {});
    const std::string& name() const { return name_; }
    // This protocol's own rows, in declaration order.
    const std::vector<ZoProtocolMethod>& methods() const { return methods_; }
    // Searches the adopted protocols too.
    const ZoProtocolMethod* methodForSelector(std::string_view selector) const;

private:
    std::string name_;
    std::vector<ZoProtocolMethod> methods_;
    std::vector<Ref<ZoProtocol>> adopted_;
};

// The base object protocol: what every object answers.
ZoProtocol* ZoObjectProtocol();

// A root object that lets through only a protocol's selectors to its target.
class ZoProtocolChecker : public ZoObject {
    ZO_DECLARE_CLASS(ZoProtocolChecker)
public:
    ZoProtocolChecker() = default;
    static Ref<ZoProtocolChecker> protocolCheckerWithTarget(ZoObject* target, ZoProtocol* protocol);
    ZoObject* target() const { return target_; }
    ZoProtocol* protocol() const { return protocol_; }
    bool admits(std::string_view selector) const;

private:
    Ref<ZoObject> target_;
    Ref<ZoProtocol> protocol_;
};

class ZoDistantObject;

class ZoConnection : public ZoObject {
    ZO_DECLARE_CLASS(ZoConnection)
public:
    ZoConnection();
    ~ZoConnection() override;
    // This thread's connection, made on first use; its messages are handled
    // on this thread's run loop.
    static ZoConnection* defaultConnection();

    ZoObject* rootObject() const;
    void setRootObject(ZoObject* root);
    // Serves the root under the name. False when a live process (this one
    // too) holds it, or the folder is refused; a dead holder's name is taken.
    bool registerName(const ZoString* name);
    // While on, a message waits until the one being handled has returned,
    // even when the handler turns the run loop.
    void setIndependentConversationQueueing(bool on);
    bool independentConversationQueueing() const;
    // Gives up the name and every conversation.
    void invalidate();
    // Conversations now open (for tests).
    std::size_t conversationCount() const;

    // A proxy to the root served under the name; none (error filled) when
    // nobody holds it or the holder is not this user.
    static Ref<ZoDistantObject> rootProxyForConnectionWithRegisteredName(const ZoString* name,
                                                                        Ref<ZoError>* error = nullptr);
    // The folder of names; empty (with the reason) when refused.
    static std::string folder(std::string* why = nullptr);
    // What the name is served as (the socket's path, the pipe's name);
    // empty when the name or the folder is refused.
    static std::string endpointForName(const ZoString* name);
    // The largest message either side takes.
    static constexpr std::size_t kMaxMessage = 8u << 20;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The sending end: one conversation with a served root.
class ZoDistantObject : public ZoObject {
    ZO_DECLARE_CLASS(ZoDistantObject)
public:
    ZoDistantObject() = default;
    ~ZoDistantObject() override;
    // Sends and waits for the answer (nil when the method answered nil or on
    // failure, error filled then). Arguments are property lists or null.
    Ref<ZoObject> sendMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments = {},
                              Ref<ZoError>* error = nullptr);
    // Returns once the message is written; false when it cannot be.
    bool sendOnewayMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments = {},
                           Ref<ZoError>* error = nullptr);
    void setReplyTimeout(double seconds) { replyTimeout_ = seconds; }
    bool isValid() const { return fd_ != -1; }

private:
    friend class ZoConnection;
    bool send(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments, bool oneway,
              long long sequence, Ref<ZoError>* error);
    std::intptr_t fd_ = -1;  // the socket, or the pipe's handle
    long long sequence_ = 0;
    double replyTimeout_ = 120;
    std::string buffer_;
};

}  // namespace zo
