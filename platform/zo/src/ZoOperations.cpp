/*
 * Keeps a process-wide table of named operations for each class, and lets a caller pair one with a
 * target and some arguments to run later. callWithTarget resolves the name through the target's
 * class chain and keeps a plain pointer to the entry; bind fills positions, and invoke merges them
 * with the arguments given at call time. An operation must be added before a check can be set on
 * it or a call prepared. One mutex guards changes to the table and look-ups in it.
 */
#include "zo/ZoOperations.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "zo/ZoException.hpp"
#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoPreparedCall, ZoObject)

namespace {
struct Tables {
    std::mutex lock;
    // Operations are never removed, so a found one stays valid.
    std::map<const ZoClass*, std::map<std::string, std::unique_ptr<ZoOperation>, std::less<>>> byClass;
};
Tables& tables() {
    static Tables* t = new Tables;  // outlives every prepared call
    return *t;
}
}  // namespace

void ZoOperations::add(ZoClass* cls, std::string_view name, std::vector<ZoParameterKind> parameters,
                       std::function<Ref<ZoObject>(ZoObject*, const ZoArguments&)> body) {
    if (!cls) return;
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto& table = t.byClass[cls];
    auto it = table.find(name);
    if (it == table.end()) {
        table.emplace(std::string(name),
                      std::make_unique<ZoOperation>(ZoOperation{std::string(name), std::move(parameters), std::move(body), nullptr}));
    } else {
        // Replaced inside the existing entry, so its address and its check stay, and calls already
        // prepared see the new parameters and body.
        it->second->parameters = std::move(parameters);
        it->second->body = std::move(body);
    }
}

void ZoOperations::setCheck(ZoClass* cls, std::string_view name, std::function<const char*(const ZoArguments&)> check) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto& table = t.byClass[cls];
    auto it = table.find(name);
    // Only the class's own table is searched: a name it merely inherits, or one not added yet, is
    // ignored silently.
    if (it != table.end()) it->second->check = std::move(check);
}

const ZoOperation* ZoOperations::find(const ZoClass* cls, std::string_view name) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    // The nearest class wins, so a subclass's operation hides one of the same name higher up.
    for (const ZoClass* c = cls; c; c = c->superclass()) {
        auto table = t.byClass.find(c);
        if (table == t.byClass.end()) continue;
        auto it = table->second.find(name);
        if (it != table->second.end()) return it->second.get();
    }
    return nullptr;
}

Ref<ZoPreparedCall> ZoPreparedCall::callWithTarget(ZoObject* target, std::string_view operation) {
    if (!target) return nullptr;
    const ZoOperation* op = ZoOperations::find(target->classObject(), operation);
    if (!op) return nullptr;
    auto call = make<ZoPreparedCall>();
    call->_target = target;
    call->_operation = op;
    return call;
}

void ZoPreparedCall::bind(std::size_t index, ZoArgument argument) {
    if (!_operation || index >= _operation->parameters.size())
        ZoException::raise(ZoInvalidArgumentException, "no parameter %d to bind", static_cast<int>(index));
    // One entry per index: binding a position again replaces its argument.
    for (auto& b : _bound)
        if (b.first == index) {
            b.second = std::move(argument);
            return;
        }
    _bound.emplace_back(index, std::move(argument));
}

const char* ZoPreparedCall::refusalOfBoundArguments() const {
    if (!_operation || !_operation->check) return nullptr;
    // Positions not bound yet reach the check as default-made arguments.
    ZoArguments bound(_operation->parameters.size());
    for (const auto& [index, a] : _bound) bound[index] = a;
    return _operation->check(bound);
}

Ref<ZoObject> ZoPreparedCall::invoke(std::initializer_list<ZoArgument> leading) const {
    if (!_operation) return nullptr;
    ZoArguments arguments(_operation->parameters.size());
    std::size_t i = 0;
    for (const auto& a : leading) {
        // Arguments beyond the operation's parameters are dropped.
        if (i >= arguments.size()) break;
        arguments[i++] = a;
    }
    for (const auto& [index, a] : _bound)
        if (index >= leading.size()) arguments[index] = a;
    return _operation->body(_target, arguments);
}

Ref<ZoString> ZoPreparedCall::description() const {
    return ZoString::stringWithFormat("<prepared call %s on %s>", _operation ? _operation->name.c_str() : "?",
                                      _target ? _target->className().c_str() : "?");
}

}  // namespace zo
