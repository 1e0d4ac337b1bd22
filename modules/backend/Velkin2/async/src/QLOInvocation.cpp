/*
 * Packs a call as an object, with a selector name and a closure that performs it, so it can be run
 * later against a target. The proxy base builds on this: send checks the selector, wraps the call
 * and dispatches it through forwardInvocation, then hands back the result only if it reaches the
 * sender.
 */
#include "async/QLOInvocation.hpp"

#include "zo/ZoException.hpp"

using namespace zo;

namespace async {

ZO_DEFINE_CLASS(QLOInvocation, ZoObject)

Ref<QLOInvocation> QLOInvocation::invocationWithSelector(std::string_view selector, Body body,
                                                         std::vector<Ref<ZoObject>> arguments) {
    auto inv = make<QLOInvocation>();
    inv->selector_ = selector;
    inv->body_ = std::move(body);
    inv->arguments_ = std::move(arguments);
    return inv;
}

Ref<QLOInvocation> QLOInvocation::invocationForSelector(std::string_view selector, ZoObject* arg1, ZoObject* arg2) {
    std::string sel(selector);
    // The closure may run after the caller has returned, so it owns a copy of the name and
    // references to both arguments.
    Ref<ZoObject> a1(arg1), a2(arg2);
    return invocationWithSelector(
        selector, [sel, a1, a2](ZoObject* target) { return target->performSelector(sel, a1, a2); }, {});
}

void QLOInvocation::retainArguments(ZoObject* also) {
    if (also) arguments_.emplace_back(also);
}

void QLOInvocation::invoke() { invokeWithTarget(target_); }

// Without a target or body this returns quietly and leaves the earlier result. An exception is
// both stored and passed on.
void QLOInvocation::invokeWithTarget(ZoObject* target) {
    if (!target || !body_) return;
    Ref<ZoObject> keep(target);
    try {
        result_ = body_(target);
    } catch (...) {
        exception_ = std::current_exception();
        throw;
    }
}

Ref<ZoString> QLOInvocation::description() const {
    return ZoString::stringWithFormat("<QLOInvocation %p: %s>", static_cast<const void*>(this), selector_.c_str());
}

bool QLOProxyBase::proxyRespondsToSelector(std::string_view selector) const {
    ZoObject* o = proxiedObject();
    return o && o->respondsToSelector(selector);
}

Ref<ZoObject> QLOProxyBase::send(std::string_view selector, ZoObject* arg1, ZoObject* arg2) {
    // A proxy with no object behind it responds to nothing, so sending through it raises too.
    if (!proxyRespondsToSelector(selector)) {
        std::string sel(selector);
        ZoException::raise(ZoInvalidArgumentException, "%@ does not recognize selector %s", self().get(),
                           sel.c_str());
    }
    return dispatch(QLOInvocation::invocationForSelector(selector, arg1, arg2));
}

Ref<ZoObject> QLOProxyBase::dispatch(QLOInvocation* invocation) {
    Ref<QLOInvocation> keep(invocation);
    forwardInvocation(invocation);
    if (!resultReachesSender()) return nullptr;
    return Ref<ZoObject>(invocation->returnValue());
}

}  // namespace async
