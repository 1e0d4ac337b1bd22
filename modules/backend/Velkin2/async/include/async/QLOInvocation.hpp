#pragma once
// A message recorded for later: its selector name, a callable that runs it
// on a target with its arguments held, the result and the exception it
// raised. Proxies and the operation queue carry messages as these.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace async {

class QLOInvocation : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOInvocation)
public:
    using Body = std::function<zo::Ref<zo::ZoObject>(zo::ZoObject* target)>;

    QLOInvocation() = default;
    // The callable holds (by its captures) what it needs; `arguments` are
    // kept besides, for what the message must hold alive.
    static zo::Ref<QLOInvocation> invocationWithSelector(std::string_view selector, Body body,
                                                         std::vector<zo::Ref<zo::ZoObject>> arguments = {});
    // A message sent by name through the target's method table.
    static zo::Ref<QLOInvocation> invocationForSelector(std::string_view selector, zo::ZoObject* arg1 = nullptr,
                                                        zo::ZoObject* arg2 = nullptr);

    const std::string& selectorName() const { return selector_; }
    zo::ZoObject* target() const { return target_; }
    void setTarget(zo::ZoObject* target) { target_ = target; }
    // Keeps one more object for the life of the invocation (the proxy it was
    // sent to, for instance).
    void retainArguments(zo::ZoObject* also = nullptr);

    // Runs the message on its target; an exception passes on to the caller
    // and is also kept.
    void invoke();
    void invokeWithTarget(zo::ZoObject* target);
    zo::ZoObject* returnValue() const { return result_; }
    std::exception_ptr exception() const { return exception_; }
    void setException(std::exception_ptr e) { exception_ = e; }

    zo::Ref<zo::ZoString> description() const override;

private:
    std::string selector_;
    Body body_;
    zo::Ref<zo::ZoObject> target_;
    std::vector<zo::Ref<zo::ZoObject>> arguments_;
    zo::Ref<zo::ZoObject> result_;
    std::exception_ptr exception_;
};

// What proxies share: every message goes to forwardInvocation.
class QLOProxyBase : public zo::ZoObject {
public:
    // The object messages are meant for.
    virtual zo::ZoObject* proxiedObject() const = 0;
    virtual void forwardInvocation(QLOInvocation* invocation) = 0;
    virtual bool proxyRespondsToSelector(std::string_view selector) const;
    // Whether the sender gets the message's result: only when it has run
    // before the send returns (the result is not read otherwise, since the
    // message may be running elsewhere meanwhile).
    virtual bool resultReachesSender() const { return false; }

    // Sends a message by name; a selector the object does not answer is
    // refused here (ZoInvalidArgumentException), before it is recorded.
    zo::Ref<zo::ZoObject> send(std::string_view selector, zo::ZoObject* arg1 = nullptr, zo::ZoObject* arg2 = nullptr);
    // Sends a C++ call as the message `selector`: `f(T&)`, whose result (an
    // object link, or nothing) reaches the sender when the proxy delivers
    // at once or waits.
    template <class T, class F>
    zo::Ref<zo::ZoObject> call(std::string_view selector, F&& f) {
        auto inv = QLOInvocation::invocationWithSelector(
            selector, [fn = std::forward<F>(f)](zo::ZoObject* target) mutable -> zo::Ref<zo::ZoObject> {
                T& t = dynamic_cast<T&>(*target);
                if constexpr (std::is_void_v<decltype(fn(t))>) {
                    fn(t);
                    return nullptr;
                } else {
                    return zo::Ref<zo::ZoObject>(fn(t));
                }
            });
        return dispatch(inv);
    }
    zo::Ref<zo::ZoObject> dispatch(QLOInvocation* invocation);
};

}  // namespace async
